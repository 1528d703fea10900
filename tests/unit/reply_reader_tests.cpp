/*
 * Feeds JSON texts to readHelperReply and checks both outcomes: the error it reports and the reply
 * it builds. Most cases are rows of a table that run through one parameterized test, which writes
 * the reply back with encodeReply and compares the text, so a row states exactly which members
 * survive. The tables move from the document as a whole to its members, then to listener entries,
 * then to how number literals are judged. The remaining tests call the reader directly for what a
 * row cannot express: processor time, the process locale, very deep nesting and a directory of
 * sample files.
 */
#include "model/reply_reader.h"
#include "model/reply_writer.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>

namespace halvorine {
namespace {

// One row of the tables. A row that expects success gives three values and leaves error at its
// default; a row that expects failure gives an empty expected text and names the error. The test
// looks at expected only when error is unset.
struct ReadCase {
    // Becomes part of the test's name through the lambda at the end of each table. GoogleTest
    // accepts only letters, digits and underscores there, and a name may occur once per table.
    const char* name;
    // A std::string rather than a C string, because the nulAfterDocument row holds a NUL byte in
    // the middle of its text.
    std::string document;
    // The reply as read, written back compactly with sorted keys; empty when reading fails.
    std::string expected;
    std::optional<ReplyReadError> error = std::nullopt;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ReadCase. With it, a failing row is reported by its name instead of by a dump of
// the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own. The class exists so that several tables can be instantiated against
// the single TEST_P body below.
class ReadReply : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadReply, KeepsWhatIsReadableAndDropsTheRest) {
    ReplyReadResult result = readHelperReply(GetParam().document);
    // Both sides are optionals, so a row without an expected error also checks that the reader
    // reported none.
    EXPECT_EQ(result.error, GetParam().error);
    // Branches on what the row expects, not on what came back. A read that fails unexpectedly
    // therefore goes on to the assertion on the reply and is reported there too, and a failing row
    // must come without a reply.
    if (GetParam().error) {
        EXPECT_FALSE(result.reply);
        return;
    }
    // Has to stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(result.reply);
    // Comparing text tells an absent member from an empty one: neighbors given as [1,2] comes back
    // as [], while neighbors given as an object is gone altogether. The writer sorts keys, so
    // expected texts list macState before protocolVersion whatever the input order.
    EXPECT_EQ(encodeReply(*result.reply, WriterSetting::compact), GetParam().expected);
}

// The document fails as a whole in three ways: it does not parse, its top level is not an object,
// or protocolVersion is not an integer that fits a signed 64-bit value. 9223372036854775807 is
// 2^63-1 and passes; one more is refused. The value itself is not judged, so -7 is read. In
// nulAfterDocument the length 23 is 21 bytes of valid JSON, the NUL and the x; without the
// explicit length the string would end at the NUL and the row would hold a valid document.
INSTANTIATE_TEST_SUITE_P(
    WholeDocument, ReadReply,
    ::testing::Values(
        ReadCase{"onlyProtocolVersion", R"({"protocolVersion":1})", R"({"protocolVersion":1})"},
        ReadCase{"versionIsNotCompared", R"({"protocolVersion":-7})", R"({"protocolVersion":-7})"},
        ReadCase{"largestVersion", R"({"protocolVersion":9223372036854775807})", R"({"protocolVersion":9223372036854775807})"},
        ReadCase{"emptyObject", "{}", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionAsText", R"({"protocolVersion":"1"})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionAsBoolean", R"({"protocolVersion":true})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionWithFraction", R"({"protocolVersion":1.5})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionNull", R"({"protocolVersion":null})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionTooLarge", R"({"protocolVersion":9223372036854775808})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionKeyCaseMatters", R"({"ProtocolVersion":1})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"array", "[1]", "", ReplyReadError::notAnObject},
        ReadCase{"number", "1", "", ReplyReadError::notAnObject},
        ReadCase{"notJson", "protocolVersion: 1", "", ReplyReadError::notJson},
        ReadCase{"empty", "", "", ReplyReadError::notJson},
        ReadCase{"trailingGarbage", R"({"protocolVersion":1} x)", "", ReplyReadError::notJson},
        ReadCase{"invalidUtf8", "{\"protocolVersion\":1,\"helperVersion\":\"\xFF\"}", "", ReplyReadError::notJson},
        ReadCase{"nulAfterDocument", std::string("{\"protocolVersion\":1}\0x", 23), "", ReplyReadError::notJson}),
    [](const auto& info) { return info.param.name; });

// Shows how far the damage of a bad value reaches. In neighbors a bad entry is dropped and the
// others keep their order. In macState a bad member costs itself and not its siblings, but
// firewall and updates stand or fall as units: pending ["a",2] removes the whole updates object,
// its valid automaticCheck included, while gatekeeper stays. Null counts as missing, so a null
// enabled still leaves stealth in the firewall.
INSTANTIATE_TEST_SUITE_P(
    Members, ReadReply,
    ::testing::Values(
        ReadCase{"unknownMembersIgnored", R"({"protocolVersion":1,"future":{"x":[1]},"macState":{"later":true}})",
                 R"({"macState":{},"protocolVersion":1})"},
        ReadCase{"helperVersionWrongType", R"({"protocolVersion":1,"helperVersion":2})", R"({"protocolVersion":1})"},
        ReadCase{"nullMemberIsMissing", R"({"protocolVersion":1,"helperVersion":null,"neighbors":null})",
                 R"({"protocolVersion":1})"},
        ReadCase{"neighborsMiddleEntryLacksMac",
                 R"({"protocolVersion":1,"neighbors":[{"ip":"a","mac":"1","interface":"en0"},{"ip":"b","interface":"en0"},{"ip":"c","mac":"3","interface":"en1"}]})",
                 R"({"neighbors":[{"interface":"en0","ip":"a","mac":"1"},{"interface":"en1","ip":"c","mac":"3"}],"protocolVersion":1})"},
        ReadCase{"neighborsNullAndNonObjectEntries",
                 R"({"protocolVersion":1,"neighbors":[null,3,"x",[],{"ip":"a","mac":"1","interface":""}]})",
                 R"({"neighbors":[{"interface":"","ip":"a","mac":"1"}],"protocolVersion":1})"},
        ReadCase{"neighborsAllBad", R"({"protocolVersion":1,"neighbors":[1,2]})", R"({"neighbors":[],"protocolVersion":1})"},
        ReadCase{"neighborsAsObject", R"({"protocolVersion":1,"neighbors":{"ip":"a"}})", R"({"protocolVersion":1})"},
        ReadCase{"neighborsEmpty", R"({"protocolVersion":1,"neighbors":[]})", R"({"neighbors":[],"protocolVersion":1})"},
        ReadCase{"neighborFieldWrongType", R"({"protocolVersion":1,"neighbors":[{"ip":1,"mac":"1","interface":"en0"}]})",
                 R"({"neighbors":[],"protocolVersion":1})"},
        ReadCase{"macStateAsArray", R"({"protocolVersion":1,"macState":[]})", R"({"protocolVersion":1})"},
        ReadCase{"firewallTextTrueOnlyCostsFirewall",
                 R"({"protocolVersion":1,"macState":{"firewall":{"enabled":"true"},"fileVault":true,"listeners":[],"osVersion":"v"}})",
                 R"({"macState":{"fileVault":true,"listeners":[],"osVersion":"v"},"protocolVersion":1})"},
        ReadCase{"firewallNullMembersAreAbsent", R"({"protocolVersion":1,"macState":{"firewall":{"enabled":null,"stealth":false}}})",
                 R"({"macState":{"firewall":{"stealth":false}},"protocolVersion":1})"},
        ReadCase{"fileVaultNumberOnlyCostsFileVault",
                 R"({"protocolVersion":1,"macState":{"fileVault":1,"gatekeeper":false,"systemIntegrityProtection":true}})",
                 R"({"macState":{"gatekeeper":false,"systemIntegrityProtection":true},"protocolVersion":1})"},
        ReadCase{"osVersionWrongType", R"({"protocolVersion":1,"macState":{"osVersion":14}})",
                 R"({"macState":{},"protocolVersion":1})"},
        ReadCase{"updatesWithBadPendingEntry",
                 R"({"protocolVersion":1,"macState":{"updates":{"automaticCheck":true,"pending":["a",2]},"gatekeeper":true}})",
                 R"({"macState":{"gatekeeper":true},"protocolVersion":1})"},
        ReadCase{"updatesBooleanAsNumber", R"({"protocolVersion":1,"macState":{"updates":{"automaticDownload":0}}})",
                 R"({"macState":{},"protocolVersion":1})"},
        ReadCase{"updatesComplete",
                 R"({"protocolVersion":1,"macState":{"updates":{"automaticCheck":true,"automaticDownload":false,"securityResponses":true,"macOSAutoInstall":false,"pending":[]}}})",
                 R"({"macState":{"updates":{"automaticCheck":true,"automaticDownload":false,"macOSAutoInstall":false,"pending":[],"securityResponses":true}},"protocolVersion":1})"}),
    [](const auto& info) { return info.param.name; });

// A listener entry is kept or dropped whole. It needs a port from 0 to 65535 and an address;
// process and pid may be missing or null, but a wrong type in either drops the entry. In
// optionalMembersWrongTypeDrop ports 1, 2 and 3 fall to a numeric process, a text pid and a
// fractional pid, and port 4 with two nulls remains. A pid may be any signed 64-bit value: -2^63
// is kept, 2^63 is not. A list that loses its last entry stays as [].
INSTANTIATE_TEST_SUITE_P(
    Listeners, ReadReply,
    ::testing::Values(
        ReadCase{"portOutOfRangeIsDropped",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":70000,"address":"*"},{"port":-1,"address":"*"},{"port":80,"address":"*"}]}})",
                 R"({"macState":{"listeners":[{"address":"*","port":80}]},"protocolVersion":1})"},
        ReadCase{"portBounds",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":0,"address":"a"},{"port":65535,"address":"b"},{"port":65536,"address":"c"}]}})",
                 R"({"macState":{"listeners":[{"address":"a","port":0},{"address":"b","port":65535}]},"protocolVersion":1})"},
        ReadCase{"portWithFractionOrTextIsDropped",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":80.5,"address":"*"},{"port":"80","address":"*"},{"port":true,"address":"*"}]}})",
                 R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        ReadCase{"missingAddressIsDropped", R"({"protocolVersion":1,"macState":{"listeners":[{"port":80}]}})",
                 R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        ReadCase{"optionalMembersWrongTypeDrop",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":1,"address":"*","process":5},{"port":2,"address":"*","pid":"9"},{"port":3,"address":"*","pid":1.5},{"port":4,"address":"*","process":null,"pid":null}]}})",
                 R"({"macState":{"listeners":[{"address":"*","port":4}]},"protocolVersion":1})"},
        ReadCase{"pidRange",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":1,"address":"*","pid":-9223372036854775808},{"port":2,"address":"*","pid":9223372036854775808}]}})",
                 R"({"macState":{"listeners":[{"address":"*","pid":-9223372036854775808,"port":1}]},"protocolVersion":1})"},
        ReadCase{"listenersAsText", R"({"protocolVersion":1,"macState":{"listeners":"none"}})",
                 R"({"macState":{},"protocolVersion":1})"},
        ReadCase{"fullListener",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"pid":7,"process":"x y","address":"::1","port":443,"extra":0}]}})",
                 R"({"macState":{"listeners":[{"address":"::1","pid":7,"port":443,"process":"x y"}]},"protocolVersion":1})"}),
    [](const auto& info) { return info.param.name; });

// JSON does not tell 1.0 from 1, and neither does the schema: a number with a zero fraction is
// that integer wherever one is asked for, as long as its value fits.
INSTANTIATE_TEST_SUITE_P(
    IntegerValuedNumbers, ReadReply,
    ::testing::Values(
        ReadCase{"versionOnePointZero", R"({"protocolVersion":1.0})", R"({"protocolVersion":1})"},
        ReadCase{"versionWithExponent", R"({"protocolVersion":1e2})", R"({"protocolVersion":100})"},
        ReadCase{"versionNegativeZero", R"({"protocolVersion":-0.0})", R"({"protocolVersion":0})"},
        ReadCase{"versionLowestAsFloat", R"({"protocolVersion":-9.223372036854775808e18})",
                 R"({"protocolVersion":-9223372036854775808})"},
        ReadCase{"versionTwoToThe63AsFloat", R"({"protocolVersion":9.223372036854775808e18})", "",
                 ReplyReadError::noUsableProtocolVersion},
        // Beyond a double's range the JSON library refuses the whole text.
        ReadCase{"versionHugeExponent", R"({"protocolVersion":1e400})", "", ReplyReadError::notJson},
        ReadCase{"versionBelowLowest", R"({"protocolVersion":-9223372036854775809})", "",
                 ReplyReadError::noUsableProtocolVersion},
        ReadCase{"versionBeyond64Bits", R"({"protocolVersion":18446744073709551616})", "",
                 ReplyReadError::noUsableProtocolVersion},
        ReadCase{"portsAsIntegerValuedNumbers",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":80.0,"address":"a"},{"port":6.5535e4,"address":"b"},{"port":-0.0,"address":"c"},{"port":65536.0,"address":"d"},{"port":-1.0,"address":"e"},{"port":80.000001,"address":"f"}]}})",
                 R"({"macState":{"listeners":[{"address":"a","port":80},{"address":"b","port":65535},{"address":"c","port":0}]},"protocolVersion":1})"},
        ReadCase{"pidsAsIntegerValuedNumbers",
                 R"({"protocolVersion":1,"macState":{"listeners":[{"port":1,"address":"*","pid":7.0},{"port":2,"address":"*","pid":1e3},{"port":3,"address":"*","pid":7.25},{"port":4,"address":"*","pid":-9223372036854775809},{"port":5,"address":"*","pid":-9223372036854775808.0}]}})",
                 R"({"macState":{"listeners":[{"address":"*","pid":7,"port":1},{"address":"*","pid":1000,"port":2},{"address":"*","pid":-9223372036854775808,"port":5}]},"protocolVersion":1})"},
        ReadCase{"hugeLiteralElsewhereIsJustAWrongType",
                 R"({"protocolVersion":1,"helperVersion":-99999999999999999999,"future":123456789012345678901234567890})",
                 R"({"protocolVersion":1})"}),
    [](const auto& info) { return info.param.name; });

// A number is an integer when its literal's exact value is one; its double's rounding decides nothing.
INSTANTIATE_TEST_SUITE_P(
    ExactIntegerLiterals, ReadReply,
    ::testing::Values(
        ReadCase{"belowTheSmallestDouble", R"({"protocolVersion":1e-400})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"fractionLostInTheDouble", R"({"protocolVersion":1.0000000000000000001})", "",
                 ReplyReadError::noUsableProtocolVersion},
        ReadCase{"integerBeyondTheDoublesGrid", R"({"protocolVersion":9007199254740993.0})",
                 R"({"protocolVersion":9007199254740993})"},
        ReadCase{"capitalExponent", R"({"protocolVersion":1E2})", R"({"protocolVersion":100})"},
        ReadCase{"negativeExponentToAWhole", R"({"protocolVersion":100e-2})", R"({"protocolVersion":1})"},
        ReadCase{"zeroWithExponent", R"({"protocolVersion":0.0e5})", R"({"protocolVersion":0})"},
        ReadCase{"negativeZeroWithNegativeExponent", R"({"protocolVersion":-0e-5})", R"({"protocolVersion":0})"},
        ReadCase{"largestThroughExponent", R"({"protocolVersion":922337203685477580.7e1})",
                 R"({"protocolVersion":9223372036854775807})"},
        ReadCase{"pastLargestThroughExponent", R"({"protocolVersion":922337203685477580.8e1})", "",
                 ReplyReadError::noUsableProtocolVersion},
        ReadCase{"lowestThroughExponent", R"({"protocolVersion":-92233720368547758.08e2})",
                 R"({"protocolVersion":-9223372036854775808})"},
        ReadCase{"twentyDigitsRefused", R"({"protocolVersion":1e19})", "", ReplyReadError::noUsableProtocolVersion},
        ReadCase{"portJustOffAWhole", R"({"protocolVersion":1,"macState":{"listeners":[{"port":80.00000000000000000001,"address":"a"},{"port":8.0e1,"address":"b"}]}})",
                 R"({"macState":{"listeners":[{"address":"b","port":80}]},"protocolVersion":1})"}),
    [](const auto& info) { return info.param.name; });

// Exponents and digit strings as long as the reply's bound allows cost one pass over the literal.
TEST(ReadReplyRobustness, LongLiteralsAreDecidedExactlyInOnePass) {
    // A million digits make the cost visible: work that grew with the square of the length would
    // take about 10^12 steps and miss the limit at the end by far.
    const std::string zeros(1'000'000, '0');
    // Used as an exponent, this is a number far too large for any built-in integer type, so the
    // reader has to settle the sign and size of the power without storing it.
    const std::string nines(1'000'000, '9');
    // Taken after the two long strings are built. The span covers the four reads below and the
    // joining of their texts.
    std::chrono::nanoseconds start = testing::threadProcessorTime();
    // 10^-1000001 x 10^1000001 is 1; one power of ten fewer is no integer.
    ReplyReadResult one = readHelperReply(R"({"protocolVersion":0.)" + zeros + "1e1000001}");
    ASSERT_TRUE(one.reply);
    EXPECT_EQ(one.reply->protocolVersion, 1);
    EXPECT_EQ(readHelperReply(R"({"protocolVersion":0.)" + zeros + "1e1000000}").error,
              ReplyReadError::noUsableProtocolVersion);
    // A nonzero digit scaled down by a huge power of ten is tiny but not zero, so it is no
    // integer. Rounding it to 0 would wrongly yield a usable version.
    EXPECT_EQ(readHelperReply(R"({"protocolVersion":1e-)" + nines + "}").error, ReplyReadError::noUsableProtocolVersion);
    // The opposite case: zero times any power of ten is zero, so the digits have to be looked at
    // before the exponent is held to be too large.
    ReplyReadResult zero = readHelperReply(R"({"protocolVersion":0.0e)" + nines + "}");
    ASSERT_TRUE(zero.reply);
    EXPECT_EQ(zero.reply->protocolVersion, 0);
    // One limit for the four reads together, two seconds multiplied by the build's slowness
    // factor.
    EXPECT_LT(testing::threadProcessorTime() - start, std::chrono::seconds(2 * testing::slowBuildFactor));
}

// The JSON library writes the locale's decimal point into the literals it hands over; the
// window's toolkit sets the locale from the environment.
TEST(ReadReplyRobustness, IntegersAreReadAlikeUnderACommaDecimalLocale) {
    // The locale is compiled into a directory of the test's own, so the test does not depend on
    // which locales the machine has installed.
    testing::TemporaryDirectory locales;
    // The output name contains slashes, which makes localedef write to that directory instead of
    // the system's locale archive.
    testing::CommandResult made =
        testing::runCommand("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()});
    // Skipping is possible here because neither the environment nor the locale has been changed
    // yet.
    if (made.exitStatus != 0) GTEST_SKIP() << "cannot make a German locale: " << made.err;
    // Must come before setlocale, which consults LOCPATH when it looks the locale up.
    ASSERT_EQ(::setenv("LOCPATH", locales.path().c_str(), 1), 0);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // Confirms that the comma is really in force; with a point the two reads below would prove
    // nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // The literal has both a fraction and an exponent, so its decimal point has to be recognized
    // for the value to come out as 1.
    ReplyReadResult one = readHelperReply(R"({"protocolVersion":1.0e0})");
    // A reader that stopped at the comma would see just the 1 and accept the version.
    ReplyReadResult fraction = readHelperReply(R"({"protocolVersion":1.5})");
    // The locale belongs to the whole process. It is put back before the results are checked,
    // because a failing ASSERT returns at once and would leave the comma in place for later tests.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    ASSERT_TRUE(one.reply);
    EXPECT_EQ(one.reply->protocolVersion, 1);
    EXPECT_EQ(fraction.error, ReplyReadError::noUsableProtocolVersion);
}

TEST(ReadReplyRobustness, DeepNestingIsRejectedOrReadWithoutCrashing) {
    // The brackets are never closed, so the text is incomplete JSON. At this depth, a parser that
    // used a stack frame per level could exhaust the stack.
    std::string deep(100000, '[');
    EXPECT_EQ(readHelperReply(deep).error, ReplyReadError::notJson);
    // The same depth, now well formed: it parses, and is refused just for being an array at the
    // top level.
    std::string balanced = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(readHelperReply(balanced).error, ReplyReadError::notAnObject);
    // Here the nesting sits in an unknown member, which is ignored, so the reply is still read.
    std::string nestedMember = R"({"protocolVersion":1,"x":)" + balanced + "}";
    EXPECT_TRUE(readHelperReply(nestedMember).reply);
}

// The public JSON parsing suite: n_ files must be rejected as not JSON, y_ files accepted as JSON.
TEST(ReadReplyRobustness, PublicJsonParsingSuite) {
    std::filesystem::path suite = testing::jsonParsingSuite();
    // Stands before the loop because the directory_iterator constructor throws when the directory
    // cannot be opened.
    HALVORINE_NEED_OUTSIDE_FIXTURE(suite);
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(suite)) {
        std::string name = entry.path().filename().string();
        ReplyReadResult result = readHelperReply(testing::readFile(entry.path()));
        // Files with neither prefix are still read, so they must not crash the reader, but either
        // verdict is accepted for them.
        if (name.starts_with("n_")) {
            EXPECT_EQ(result.error, ReplyReadError::notJson) << name;
        } else if (name.starts_with("y_")) {
            // Valid JSON is rarely a valid reply: a top-level array gives notAnObject, and an
            // object without a version gives noUsableProtocolVersion. Both pass here, as does no
            // error at all; the one wrong answer is notJson.
            EXPECT_NE(result.error, ReplyReadError::notJson) << name;
        }
        ++checked;
    }
    // An empty directory would otherwise pass without a single file having been read.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace halvorine
