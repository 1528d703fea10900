/*
 * Checks how arp-style text becomes neighbour entries, and how single IPv4 addresses and MACs are
 * judged on their own. Table rows feed one parameterised test, which parses the text and compares
 * the whole vector, so order and count matter as much as content. The last two tests call the IPv4
 * check and the MAC normaliser directly, with no line of text around them.
 */
#include "readers/neighbors.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

using Neighbors = std::vector<HelperNeighbor>;

// The name becomes the suffix of the test's name, so it must be unique and use only letters,
// digits or underscores.
struct NeighborCase {
    const char* name;
    std::string text;
    Neighbors expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NeighborCase.
void PrintTo(const NeighborCase& c, std::ostream* os) { *os << c.name; }

class ParseNeighbors : public ::testing::TestWithParam<NeighborCase> {};

TEST_P(ParseNeighbors, KeepsUsableLinesInOrder) { EXPECT_EQ(parseNeighbors(GetParam().text), GetParam().expected); }

// A repeat is the same address on the same interface, and the first MAC stays. In
// interfaceCutButKeyWhole the interface names differ only at the 20th letter, and both come out
// cut to the same 16. Both entries survive, so repeats must be judged on the uncut name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseNeighbors,
    ::testing::Values(
        NeighborCase{"typical", "? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]",
                     {{"192.168.1.1", "00:11:22:33:44:55", "en0"}}},
        NeighborCase{"incomplete", "? (192.168.1.1) at (incomplete) on en0 ifscope [ethernet]", {}},
        NeighborCase{"permanentAnywhere", "? (192.168.1.2) at 0:11:22:33:44:55 on en0 ifscope permanent [ethernet]", {}},
        NeighborCase{"permanentIsCaseSensitive", "? (192.168.1.2) at 0:11:22:33:44:55 on en0 PERMANENT",
                     {{"192.168.1.2", "00:11:22:33:44:55", "en0"}}},
        NeighborCase{"noOn", "? (10.0.0.1) at 2:0:0:0:0:1", {{"10.0.0.1", "02:00:00:00:00:01", ""}}},
        NeighborCase{"onIsLast", "? (10.0.0.1) at 2:0:0:0:0:1 on", {{"10.0.0.1", "02:00:00:00:00:01", ""}}},
        NeighborCase{"atIsLast", "? (10.0.0.1) at", {}},
        NeighborCase{"noAt", "? (10.0.0.1) 2:0:0:0:0:1 on en0", {}},
        NeighborCase{"tabAfterAt", "? (10.0.0.1) at\t2:0:0:0:0:1 on en0", {}},
        NeighborCase{"tabAfterAtButAnotherAt", "? (10.0.0.1) at\tx at 2:0:0:0:0:1 on en0", {{"10.0.0.1", "02:00:00:00:00:01", "en0"}}},
        NeighborCase{"sameAddressTwoInterfaces", "? (10.0.0.1) at 2:0:0:0:0:1 on en0\n? (10.0.0.1) at 2:0:0:0:0:2 on en1",
                     {{"10.0.0.1", "02:00:00:00:00:01", "en0"}, {"10.0.0.1", "02:00:00:00:00:02", "en1"}}},
        NeighborCase{"firstLineWins", "? (10.0.0.1) at 2:0:0:0:0:1 on en0\n? (10.0.0.1) at 2:0:0:0:0:9 on en0",
                     {{"10.0.0.1", "02:00:00:00:00:01", "en0"}}},
        NeighborCase{"interfaceCutButKeyWhole",
                     "? (10.0.0.1) at 2:0:0:0:0:1 on abcdefghijklmnopqrsA\n? (10.0.0.1) at 2:0:0:0:0:1 on abcdefghijklmnopqrsB",
                     {{"10.0.0.1", "02:00:00:00:00:01", "abcdefghijklmnop"}, {"10.0.0.1", "02:00:00:00:00:01", "abcdefghijklmnop"}}},
        NeighborCase{"leadingZerosKept", "? (010.001.000.255) at 2:0:0:0:0:1 on en0", {{"010.001.000.255", "02:00:00:00:00:01", "en0"}}},
        NeighborCase{"closeBeforeOpen", ") (10.0.0.1 at 2:0:0:0:0:1 on en0", {}},
        NeighborCase{"hostnameBeforeAddress", "router.lan (192.168.1.1) at fc:ae:34:a1:3a:80 on en0 ifscope [ethernet]",
                     {{"192.168.1.1", "FC:AE:34:A1:3A:80", "en0"}}},
        NeighborCase{"onlyEmptyLines", "\n\r\n\n", {}},
        NeighborCase{"empty", "", {}}),
    [](const auto& info) { return info.param.name; });

// Leading zeros are fine within three digits, so 010 passes, while 256 and 1234 fail. Spaces
// around the address are refused, not trimmed.
TEST(IsValidIPv4, FourDecimalPiecesUpTo255) {
    for (const char* good : {"0.0.0.0", "255.255.255.255", "010.001.000.255", "192.168.1.1"}) EXPECT_TRUE(isValidIPv4(good)) << good;
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1234.1.1.1", "", "a.b.c.d", "1.2.3.+4", " 1.2.3.4",
                            "1.2.3.4 ", "\xD9\xA1.1.1.1"}) {
        EXPECT_FALSE(isValidIPv4(bad)) << bad;
    }
}

// One-digit octets are padded, so a becomes 0A. The lowest bit of the first octet marks a group
// address: 2 is even and passes, while 1, 3 and ff are odd and give nullopt. All zeros is even, so
// it needs a refusal of its own.
TEST(NormalizeMAC, SixHexOctetsUpperCaseAndUnicastOnly) {
    EXPECT_EQ(normalizeMAC("a:b:c:d:e:f"), "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(normalizeMAC("2:0:0:0:0:1"), "02:00:00:00:00:01");
    EXPECT_EQ(normalizeMAC("Fc:aE:34:a1:3a:80"), "FC:AE:34:A1:3A:80");
    for (const char* bad : {"0:0:0:0:0:0", "ff:ff:ff:ff:ff:ff", "FF:FF:FF:FF:FF:FF", "1:0:5e:0:0:fb", "3:0:0:0:0:1",
                            "1:2:3:4:5", "1:2:3:4:5:6:7", "2:555:3:4:5:6", "2::3:4:5:6", "2:g:3:4:5:6", "(incomplete)", "",
                            "2:0:0:0:0:1 "}) {
        EXPECT_EQ(normalizeMAC(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace halvorine
