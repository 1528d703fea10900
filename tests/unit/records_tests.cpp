/*
 * Checks what equality means for the reply records: absent differs from false, from an empty list
 * and from empty text. Some checks run at compile time, the others compare small records built in
 * place and put listeners in a hash set.
 */
#include "model/helper_records.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <unordered_set>

namespace halvorine {
namespace {

// Turns a lacking operator into a false value instead of a compile error, so its absence can be
// asserted.
template <typename T>
concept EqualityComparable = requires(const T& a, const T& b) { a == b; };

TEST(Records, ReplyHasNoEqualityButTheOthersDo) {
    static_assert(!EqualityComparable<HelperReply>);
    static_assert(EqualityComparable<HelperMacState> && EqualityComparable<Firewall> && EqualityComparable<Updates>);
}

TEST(Records, AbsentEqualsOnlyAbsent) {
    EXPECT_NE((Firewall{std::nullopt, {}, {}}), (Firewall{false, {}, {}}));
    Updates noPending;
    Updates emptyPending;
    emptyPending.pending = std::vector<std::string>{};
    EXPECT_NE(noPending, emptyPending);
    HelperMacState a;
    HelperMacState b;
    b.listeners = std::vector<HelperListener>{};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, HelperMacState{});
}

TEST(Records, ListenerEqualityAndHashCoverAllFourFields) {
    HelperListener base{80, "*", "httpd", 10};
    // Each variant changes one field of base. Since each insert must succeed, the variants must
    // also differ from one another.
    std::vector<HelperListener> variants = {
        {81, "*", "httpd", 10}, {80, "::", "httpd", 10}, {80, "*", std::nullopt, 10},
        {80, "*", "", 10},      {80, "*", "httpd", 11},  {80, "*", "httpd", std::nullopt},
    };
    std::unordered_set<HelperListener> set{base};
    for (const HelperListener& other : variants) {
        EXPECT_NE(base, other);
        EXPECT_TRUE(set.insert(other).second);
    }
    EXPECT_FALSE(set.insert(HelperListener{80, "*", "httpd", 10}).second);
    // Equal listeners must hash alike, or the set could hold both.
    EXPECT_EQ(std::hash<HelperListener>{}(base), std::hash<HelperListener>{}(HelperListener{80, "*", "httpd", 10}));
}

TEST(Records, NeighborEqualityIsExactText) {
    EXPECT_EQ((HelperNeighbor{"1.2.3.4", "AA:BB:CC:DD:EE:FF", "en0"}), (HelperNeighbor{"1.2.3.4", "AA:BB:CC:DD:EE:FF", "en0"}));
    EXPECT_NE((HelperNeighbor{"1.2.3.4", "AA:BB:CC:DD:EE:FF", "en0"}), (HelperNeighbor{"1.2.3.4", "aa:bb:cc:dd:ee:ff", "en0"}));
}

}  // namespace
}  // namespace halvorine
