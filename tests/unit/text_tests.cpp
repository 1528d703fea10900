/*
 * Checks the text helpers against known input and output: breaking text into lines and pieces,
 * cutting to a number of characters, lowercasing, checking and repairing UTF-8, parsing decimal
 * integers, and refusing text that would not stay on one line. The larger tables are
 * value-parameterized suites, where a row type holds input and expectation and one test body runs
 * once per row. Where a row has a name, a lambda turns it into the test's name and PrintTo puts it
 * in failure messages. The tests share no state, so rows can be added or removed independently.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorine {
namespace {

using Lines = std::vector<std::string_view>;

struct LinesCase {
    const char* name;
    std::string text;
    // These are views, so they must point at storage that outlives the row; the table uses string
    // literals. Views into `text` would dangle once GoogleTest copies the row.
    Lines expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinesCase.
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class SplitLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(SplitLines, BreaksAtEveryNewlineFormAndDropsEmptyLines) {
    EXPECT_EQ(splitLines(GetParam().text), GetParam().expected);
    Lines visited;
    // The views are compared after forEachLine has returned, so they must stay valid beyond the
    // callback. Both functions have to agree on every row.
    forEachLine(GetParam().text, [&visited](std::string_view line) { visited.push_back(line); });
    EXPECT_EQ(visited, GetParam().expected);
}

// Names must be unique and valid in a test name. A literal is split after a hex escape when a hex
// digit follows, as in "\xC2\x85" "b", because the escape would otherwise take in the "b". The row
// with a NUL gives its length, since a string made from a plain pointer would end at "a".
INSTANTIATE_TEST_SUITE_P(
    Table, SplitLines,
    ::testing::Values(
        LinesCase{"empty", "", {}},
        LinesCase{"onlyBreaks", "\n\r\n\r\v\f", {}},
        LinesCase{"lineFeed", "a\nb\n", {"a", "b"}},
        LinesCase{"crLfIsOneBreak", "a\r\nb", {"a", "b"}},
        LinesCase{"lfCrIsTwoBreaks", "a\n\rb", {"a", "b"}},
        LinesCase{"lonelyCr", "a\rb", {"a", "b"}},
        LinesCase{"verticalTabAndFormFeed", "a\vb\fc", {"a", "b", "c"}},
        LinesCase{"nextLine", "a\xC2\x85" "b", {"a", "b"}},
        LinesCase{"lineSeparator", "a\xE2\x80\xA8" "b", {"a", "b"}},
        LinesCase{"paragraphSeparator", "a\xE2\x80\xA9" "b", {"a", "b"}},
        LinesCase{"otherTwoByteCharacterIsText", "\xC2\xA0x", {"\xC2\xA0x"}},
        LinesCase{"otherThreeByteCharacterIsText", "\xE2\x80\xA6", {"\xE2\x80\xA6"}},
        LinesCase{"truncatedSequenceAtEnd", "a\xE2\x80", {"a\xE2\x80"}},
        LinesCase{"tabIsNotABreak", "a\tb", {"a\tb"}},
        LinesCase{"nulIsText", std::string("a\0b", 3), {std::string_view("a\0b", 3)}},
        LinesCase{"noFinalBreak", "x", {"x"}}),
    [](const auto& info) { return info.param.name; });

// Keeping empty pieces gives one piece more than there are separators, so "" gives one and "."
// gives two. In "  a  b " five spaces make six pieces, of which dropping leaves "a" and "b".
TEST(SplitAt, DropsOrKeepsEmptyPieces) {
    EXPECT_EQ(splitAt("  a  b ", ' ', EmptyPieces::drop), (Lines{"a", "b"}));
    EXPECT_EQ(splitAt("1..2", '.', EmptyPieces::keep), (Lines{"1", "", "2"}));
    EXPECT_EQ(splitAt("", '.', EmptyPieces::keep), (Lines{""}));
    EXPECT_EQ(splitAt("", '.', EmptyPieces::drop), (Lines{}));
    EXPECT_EQ(splitAt(".", '.', EmptyPieces::keep), (Lines{"", ""}));
    // The separator is exactly the given character: asking for a space does not split at the tab.
    EXPECT_EQ(splitAt("a\tb c", ' ', EmptyPieces::drop), (Lines{"a\tb", "c"}));
}

struct PrefixCase {
    const char* name;
    std::string text;
    // Counted in user-perceived characters, neither bytes nor code points.
    size_t count;
    std::string expected;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class FirstCharacters : public ::testing::TestWithParam<PrefixCase> {};

// A cut never lands inside a character: "a\r\nbc" cut to 2 keeps three bytes, because CR LF counts
// once. A count larger than the text gives the text unchanged, and 0 gives an empty string.
TEST_P(FirstCharacters, CountsUserPerceivedCharacters) {
    EXPECT_EQ(firstCharacters(GetParam().text, GetParam().count), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstCharacters,
    ::testing::Values(
        PrefixCase{"asciiShorter", "abc", 5, "abc"},
        PrefixCase{"asciiCut", "abcdef", 3, "abc"},
        PrefixCase{"zero", "abc", 0, ""},
        PrefixCase{"crLfCountsOnce", "a\r\nbc", 2, "a\r\n"},
        PrefixCase{"combiningMarkStaysWithItsBase", "e\xCC\x81" "f", 1, "e\xCC\x81"},
        PrefixCase{"asciiThenCombiningMark", "abe\xCC\x81", 3, "abe\xCC\x81"},
        PrefixCase{"familyEmojiIsOne", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7x", 1,
                   "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
        PrefixCase{"flagIsOne", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" "a", 1, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        PrefixCase{"hangulSyllableFromJamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8" "b", 1, "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},
        PrefixCase{"umlautsCountOneEach", "M\xC3\xBCller", 2, "M\xC3\xBC"}),
    [](const auto& info) { return info.param.name; });

TEST(Lowercased, UsesFullUnicodeMapping) {
    EXPECT_EQ(lowercased("System Integrity Protection STATUS: ENABLED."),
              "system integrity protection status: enabled.");
    EXPECT_EQ(lowercased("\xC3\x84PFEL"), "\xC3\xA4pfel");                  // ÄPFEL
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");                        // İ becomes two characters
    // The same capital maps to two different letters here, by its position in the word, so mapping
    // one character at a time without context would fail.
    EXPECT_EQ(lowercased("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
    EXPECT_EQ(lowercased(""), "");
}

TEST(Utf8, ValidityAndRepair) {
    // Holds one sequence each of two, three and four bytes.
    EXPECT_TRUE(isValidUtf8("plain ascii and \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xFF"));
    EXPECT_FALSE(isValidUtf8("abc\xC3"));              // cut sequence
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));             // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));         // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));     // beyond U+10FFFF
    EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
    // The bad byte becomes U+FFFD, and its valid neighbours stay.
    EXPECT_EQ(utf8Repaired("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8Repaired("ok"), "ok");
}

// One text is parsed as both types, so a row also shows where their ranges part: 65536 fits
// int64_t but not uint16_t.
struct DecimalCase {
    const char* text;
    std::optional<int64_t> asInt64;
    std::optional<uint16_t> asUInt16;
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.text; }

class ParseDecimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimal, SignDigitsAndRange) {
    // The rows have no name for the test, so the text is added to the message.
    EXPECT_EQ(parseDecimal<int64_t>(GetParam().text), GetParam().asInt64) << GetParam().text;
    EXPECT_EQ(parseDecimal<uint16_t>(GetParam().text), GetParam().asUInt16) << GetParam().text;
}

// A sign is allowed even for the unsigned type as long as the value fits: "-0" gives 0, "-1" gives
// nothing. The whole text must be the number, so a space before or after it, a second sign or a
// trailing colon is refused. Values just past a limit give nothing instead of wrapping or
// clamping.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDecimal,
    ::testing::Values(DecimalCase{"0", 0, 0}, DecimalCase{"+3", 3, 3}, DecimalCase{"-1", -1, std::nullopt},
                      DecimalCase{"-0", 0, 0}, DecimalCase{"65535", 65535, 65535},
                      DecimalCase{"65536", 65536, std::nullopt}, DecimalCase{"007", 7, 7},
                      DecimalCase{"9223372036854775807", INT64_MAX, std::nullopt},
                      DecimalCase{"9223372036854775808", std::nullopt, std::nullopt},
                      DecimalCase{"-9223372036854775808", INT64_MIN, std::nullopt},
                      DecimalCase{"-9223372036854775809", std::nullopt, std::nullopt},
                      DecimalCase{"99999999999999999999999", std::nullopt, std::nullopt},
                      DecimalCase{"", std::nullopt, std::nullopt}, DecimalCase{"+", std::nullopt, std::nullopt},
                      DecimalCase{"+-1", std::nullopt, std::nullopt}, DecimalCase{" 1", std::nullopt, std::nullopt},
                      DecimalCase{"1 ", std::nullopt, std::nullopt}, DecimalCase{"1:", std::nullopt, std::nullopt},
                      DecimalCase{"0x10", std::nullopt, std::nullopt},
                      DecimalCase{"\xD9\xA3", std::nullopt, std::nullopt}));  // Arabic-Indic three

TEST(SingleLineText, RefusesEveryControlCharacterAndLineBreakAndNothingElse) {
    // Two of these border on refused sequences: C2 84 comes just before C2 85, and E2 80 AA just
    // after E2 80 A9. The lone FF shows that validity as UTF-8 is not part of this check.
    for (std::string_view text : {"", "/run/user/1000", "a b $%\"'\\", "caf\xC3\xA9", "\xC2\x84\xE2\x80\xAA", "\xFF"}) {
        EXPECT_TRUE(isSingleLineText(text)) << text;
    }
    for (std::string_view text : {"a\tb", "a\rb", "a\nb", "\v", "\f", "\x1B[0m", "\x7F", "a\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_FALSE(isSingleLineText(text)) << text;
    }
    // The length is needed: without it the view would end before the NUL and hold just "a".
    EXPECT_FALSE(isSingleLineText(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace halvorine
