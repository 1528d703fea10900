/*
 * Checks how lines of a socket listing become listener records, and how their process names are
 * then completed from executable paths. parseListeners cases give raw text and the exact records
 * expected, covering which lines are kept, how the name and identifier are found, and the final
 * order. splitLocalAddress and preferredProcessName are also tested alone. resolveProcessNames is
 * run against a fake path lookup that logs its calls in a shared vector, then once against the
 * real process table.
 */
#include "readers/listeners.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvorine {
namespace {

using Listeners = std::vector<HelperListener>;

// A macOS 26 style row: the process column five fields after LISTEN.
std::string row(const std::string& local, const std::string& process, const std::string& proto = "tcp4") {
    // Split at spaces, the local address is the fourth field and LISTEN the sixth. Four numbers
    // follow, so the process begins at the fifth field after LISTEN: row("*.80", "httpd:120") ends
    // in "LISTEN 0 0 131072 131072 httpd:120" and two more fields.
    return proto + "       0      0  " + local + "   *.*   LISTEN   0   0  131072  131072  " + process + " 00000 00000006";
}

struct ParseCase {
    const char* name;
    std::string text;
    Listeners expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseListeners : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseListeners, KeepsListeningTcpLinesOnly) { EXPECT_EQ(parseListeners(GetParam().text), GetParam().expected); }

// A line is kept when its protocol begins with small "tcp", LISTEN is the sixth field and the port
// lies in 1 to 65535; a missing process only leaves name and identifier empty. The name is
// gathered from the fifth field after LISTEN, over at most nine fields, until one ends in a colon
// and a number. For "x:y z:9", "y" is no number, so the scan goes on and gives "x:y z" and 9. An
// identifier one above the 64-bit maximum counts as no number. Names are cut at 48 characters, not
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseListeners,
    ::testing::Values(
        ParseCase{"empty", "", {}},
        ParseCase{"plain", row("*.80", "httpd:120"), {{80, "*", "httpd", 120}}},
        ParseCase{"endsAtListen", "tcp4 0 0 *.80 *.* LISTEN", {{80, "*", std::nullopt, std::nullopt}}},
        ParseCase{"fewerThanFiveFieldsAfterListen", "tcp4 0 0 *.80 *.* LISTEN a b c d:5", {{80, "*", std::nullopt, std::nullopt}}},
        ParseCase{"listenInsideAWord", "tcp4 0 0 *.80 *.* LISTENING 1 2 3 4 x:1", {}},
        ParseCase{"listenTooEarly", "tcp4 0 0 *.80 LISTEN *.* 1 2 3 4 x:1", {}},
        ParseCase{"fewerThanSixFields", "tcp4 *.80 LISTEN", {}},
        ParseCase{"upperCaseProtocol", "TCP4 0 0 *.80 *.* LISTEN 1 2 3 4 x:1", {}},
        ParseCase{"otherProtocol", "udp4 0 0 *.80 *.* LISTEN 1 2 3 4 x:1", {}},
        ParseCase{"leadingSpace", " tcp4 0 0 *.80 *.* LISTEN 1 2 3 4 x:1", {}},
        ParseCase{"tabIsNotASeparator", "tcp4\t0 0 *.80 *.* LISTEN 1 2 3 4 x:1", {}},
        ParseCase{"portZero", row("*.0", "x:1"), {}},
        ParseCase{"portTooLarge", row("*.65536", "x:1"), {}},
        ParseCase{"portWithPlus", row("*.+80", "x:1"), {{80, "*", "x", 1}}},
        ParseCase{"portNotNumeric", row("*.http", "x:1"), {}},
        ParseCase{"noDot", row("localhost", "x:1"), {}},
        ParseCase{"emptyAddress", row(".80", "x:1"), {}},
        ParseCase{"ipv6KeepsColonsAndZone", row("fe80::1%lo0.631", "cupsd:344", "tcp6"), {{631, "fe80::1%lo0", "cupsd", 344}}},
        ParseCase{"truncatedIpv6", row("fe80::aede:48ff:.49154", "rapportd:77", "tcp6"), {{49154, "fe80::aede:48ff:", "rapportd", 77}}},
        ParseCase{"nameOverThreeFields", row("*.8443", "Google Chrome He:5120"), {{8443, "*", "Google Chrome He", 5120}}},
        ParseCase{"nameWithColon", row("*.1", "a:b:12"), {{1, "*", "a:b", 12}}},
        ParseCase{"colonNonNumberDoesNotStopTheScan", row("*.1", "x:y z:9"), {{1, "*", "x:y z", 9}}},
        ParseCase{"onlyColonAndNumber", row("*.1", ":42"), {{1, "*", std::nullopt, 42}}},
        ParseCase{"negativePid", row("*.1", "x:-3"), {{1, "*", "x", -3}}},
        ParseCase{"pidOverflow", row("*.1", "x:9223372036854775808"), {{1, "*", std::nullopt, std::nullopt}}},
        ParseCase{"colonWithNothingAfter", row("*.1", "x:"), {{1, "*", std::nullopt, std::nullopt}}},
        ParseCase{"nameCutTo48Characters", row("*.1", std::string(60, 'n') + ":5"), {{1, "*", std::string(48, 'n'), 5}}},
        ParseCase{"nameCutCountsCharacters", row("*.1", std::string(47, 'n') + "\xC3\xA9\xC3\xA9:5"),
                  {{1, "*", std::string(47, 'n') + "\xC3\xA9", 5}}},
        ParseCase{"nameTrimmedOfTabs", row("*.22", "\tsshd\t:12"), {{22, "*", "sshd", 12}}},
        ParseCase{"nonAsciiName", row("*.5353", "Caf\xC3\xA9 Sync:4411"), {{5353, "*", "Caf\xC3\xA9 Sync", 4411}}},
        ParseCase{"scanWindowIsNineFields", "tcp4 0 0 *.1 *.* LISTEN 1 2 3 4 a b c d e f g h i j:5",
                  {{1, "*", std::nullopt, std::nullopt}}},
        ParseCase{"ninthFieldStillCounts", "tcp4 0 0 *.1 *.* LISTEN 1 2 3 4 a b c d e f g h i:5",
                  {{1, "*", "a b c d e f g h i", 5}}},
        ParseCase{"olderLayoutHasNoNames",
                  "tcp4       0      0  127.0.0.1.631          *.*                    LISTEN      131072 131072  26008      0 0x0080 0x00000006",
                  {{631, "127.0.0.1", std::nullopt, std::nullopt}}},
        ParseCase{"trailingSpacesAndCrLf", row("*.22", "launchd:1") + "   \r\n", {{22, "*", "launchd", 1}}}),
    [](const auto& info) { return info.param.name; });

// Only rows equal in every field collapse into one; a different identifier keeps both. Sorting is
// by port as a number, then by the address's character codes: "*" (0x2A) comes before "1" (0x31),
// which comes before ":" (0x3A). Rows equal in both keep their input order, so identifier 2 stays
// ahead of 1.
INSTANTIATE_TEST_SUITE_P(
    OrderAndDuplicates, ParseListeners,
    ::testing::Values(
        ParseCase{"identicalLinesGiveOne", row("*.80", "h:1") + "\n" + row("*.80", "h:1"), {{80, "*", "h", 1}}},
        ParseCase{"differentPidsGiveTwoInOutputOrder", row("*.80", "h:2") + "\n" + row("*.80", "h:1"),
                  {{80, "*", "h", 2}, {80, "*", "h", 1}}},
        ParseCase{"sortedByPortThenAddressCodes",
                  row("::.80", "a:1") + "\n" + row("1.2.3.4.80", "a:1") + "\n" + row("*.80", "a:1") + "\n" + row("*.22", "a:1"),
                  {{22, "*", "a", 1}, {80, "*", "a", 1}, {80, "1.2.3.4", "a", 1}, {80, "::", "a", 1}}},
        ParseCase{"prefixSortsFirst", row("10.0.0.10.80", "a:1") + "\n" + row("10.0.0.1.80", "a:1"),
                  {{80, "10.0.0.1", "a", 1}, {80, "10.0.0.10", "a", 1}}}),
    [](const auto& info) { return info.param.name; });

TEST(SplitLocalAddress, LastDotSeparatesThePort) {
    EXPECT_EQ(splitLocalAddress("127.0.0.1.631"), std::pair(std::string("127.0.0.1"), uint16_t{631}));
    EXPECT_EQ(splitLocalAddress("*.65535"), std::pair(std::string("*"), uint16_t{65535}));
    EXPECT_EQ(splitLocalAddress("*.*"), std::nullopt);
    EXPECT_EQ(splitLocalAddress("*."), std::nullopt);
    EXPECT_EQ(splitLocalAddress("*.-1"), std::nullopt);
    EXPECT_EQ(splitLocalAddress("*.8 0"), std::nullopt);
}

struct NameCase {
    const char* name;
    std::optional<std::string> tool;
    std::optional<std::string> path;
    std::optional<std::string> expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class PreferredProcessName : public ::testing::TestWithParam<NameCase> {};

// The tool's name gives way only when the path's last component begins with it, compared with
// case. "com.docker.back" grows to "com.docker.backend", but "Google Chrome He" stays because
// "Google Chrome" is shorter than it.
TEST_P(PreferredProcessName, CompletesShortenedNames) {
    EXPECT_EQ(preferredProcessName(GetParam().tool, GetParam().path), GetParam().expected);
}

// The 48-character limit applies to a completed name, so "ab" plus 60 letters becomes "ab" plus
// 46. When the tool gave no name the file name is taken whole, all 60 characters. A trailing slash
// is skipped, and the root path yields "/" itself.
INSTANTIATE_TEST_SUITE_P(
    Table, PreferredProcessName,
    ::testing::Values(
        NameCase{"noPath", "node", std::nullopt, "node"},
        NameCase{"emptyPath", "node", "", "node"},
        NameCase{"noToolNameTakesFileNameWhole", std::nullopt, "/x/" + std::string(60, 'f'), std::string(60, 'f')},
        NameCase{"emptyToolNameTakesFileName", "", "/usr/sbin/sshd", "sshd"},
        NameCase{"leadingPartIsCompleted", "com.docker.back", "/Applications/Docker.app/Contents/MacOS/com.docker.backend",
                 "com.docker.backend"},
        NameCase{"completionCutTo48", "ab", "/bin/ab" + std::string(60, 'c'), "ab" + std::string(46, 'c')},
        NameCase{"notALeadingPartStays", "Google Chrome He", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                 "Google Chrome He"},
        NameCase{"caseMatters", "Node", "/usr/local/bin/node", "Node"},
        NameCase{"trailingSlash", std::nullopt, "/usr/sbin/tool/", "tool"},
        NameCase{"rootPath", std::nullopt, "/", "/"},
        NameCase{"bothAbsent", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A process table with two entries, and a record of which identifiers were asked for.
std::vector<long long> asked;
// Stands in for the system's path lookup: it fills the buffer and returns the length without the
// terminator, or 0 when the identifier has no entry. Each call is logged first, so failed lookups
// appear in asked too.
int fakeProcessPath(long long pid, char* buffer, size_t size) {
    asked.push_back(pid);
    const char* path = pid == 100          ? "/usr/libexec/rapportd"
                       : pid == 200        ? "/opt/bad\xFFname"
                       : pid == 2147483647 ? "/usr/bin/biggest"
                                           : nullptr;
    if (path == nullptr) return 0;
    std::strncpy(buffer, path, size);
    return static_cast<int>(std::strlen(path));
}

TEST(ResolveProcessNames, LooksUpUsableIdentifiersOnlyAndKeepsOrder) {
    // The log is shared by the whole file, so it must be emptied before the calls that are to be
    // compared.
    asked.clear();
    // Zero, negative, absent and above-2147483647 identifiers must never reach the lookup;
    // 2147483647 itself is the largest that does. 300 is asked for but unknown, so its row keeps
    // "w". The ports are deliberately out of order to show that resolving does not sort again.
    Listeners input = {{5, "*", "rapp", 100},   {1, "*", std::nullopt, 200},         {2, "*", "x", 0},
                       {3, "*", "y", -4},       {4, "*", "z", 2147483648LL},         {6, "*", "w", 300},
                       {7, "*", "v", std::nullopt}, {8, "*", "big", 2147483647}};
    Listeners resolved = resolveProcessNames(input, fakeProcessPath);
    EXPECT_EQ(asked, (std::vector<long long>{100, 200, 300, 2147483647}));
    // The byte 0xFF can't occur in UTF-8, so it comes back as the replacement character U+FFFD,
    // written here as EF BF BD.
    Listeners expected = {{5, "*", "rapportd", 100},  {1, "*", "bad\xEF\xBF\xBDname", 200}, {2, "*", "x", 0},
                          {3, "*", "y", -4},          {4, "*", "z", 2147483648LL},         {6, "*", "w", 300},
                          {7, "*", "v", std::nullopt}, {8, "*", "biggest", 2147483647}};
    EXPECT_EQ(resolved, expected);
}

// Equal keys keep the tool's order even where an unstable sort would move them (past 16 rows).
TEST(ParseListenersOrder, RowsWithEqualPortAndAddressKeepTheirOrder) {
    std::string text;
    Listeners expected;
    // The two ports alternate and the identifiers fall from row to row. Sorting must therefore
    // move rows, and a sort that also compared identifiers would reverse each group and fail.
    for (int i = 0; i < 40; ++i) {
        text += row("*.443", "svc:" + std::to_string(1000 - i)) + "\n";
        text += row("*.22", "ssh:" + std::to_string(2000 - i)) + "\n";
    }
    for (int i = 0; i < 40; ++i) expected.push_back({22, "*", "ssh", 2000 - i});
    for (int i = 0; i < 40; ++i) expected.push_back({443, "*", "svc", 1000 - i});
    EXPECT_EQ(parseListeners(text), expected);
}

TEST(ResolveProcessNames, FindsThisProcessInTheRealProcessTable) {
    // No lookup is passed, so the default one is used. The row has no name of its own, which means
    // the result is the running executable's file name; renaming the test binary changes the
    // expected value.
    Listeners resolved = resolveProcessNames({{1, "*", std::nullopt, static_cast<int64_t>(::getpid())}});
    EXPECT_EQ(resolved.front().process, "readers_tests");
}

}  // namespace
}  // namespace halvorine
