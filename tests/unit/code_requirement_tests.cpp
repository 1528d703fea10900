/*
 * Checks how requirement text is parsed and how the parsed result judges a code identity. Each
 * parameterized suite pairs a case struct with one test body and a table, so a new case is
 * normally just a new table row. Text goes through CodeRequirement::parse, which yields an
 * optional, and the suites that judge or query the result assert that it holds a value before
 * using it. The signedBy helper builds the identities, and clientRequirement supplies the full
 * text that several suites share. The last tests cover requirementAdmits, which takes the text and
 * an optional identity in one call and must refuse when either is unusable.
 */
#include "platform/code_requirement.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

// The tables below also spell this value out inside requirement texts, and once in lower case.
// Change those literals with it, or cases such as teamIsNotAnIdentifier would still pass while no
// longer comparing equal strings.
constexpr const char* firstTeam = "K7QX3M9P2A";
constexpr const char* secondTeam = "R4T8W2N6JB";
// Both extension numbers are written again as literals in clientRequirement, so the two places
// must stay equal for the cases that rely on an extension alone.
constexpr const char* developerIdExtension = "1.2.840.113635.100.6.1.9";
constexpr const char* storeExtension = "1.2.840.113635.100.6.1.25.1";

// The agent's requirement, exactly as the listeners receive it, for the two teams above.
std::string clientRequirement() {
    // The anchor stands outside the outer parentheses and so applies to both applications.
    // Kestrova then needs one of four things: either extension, or either team. The
    // halvorine-quenta branch accepts the second team alone and ignores extensions. The inner
    // parentheses around the four alternatives matter: without them "and" would tie the identifier
    // to the first alternative only, and a matching team would be enough under any identifier.
    return std::string("anchor apple generic and ((identifier \"lab.orvik.Kestrova\" and (certificate "
                       "leaf[field.1.2.840.113635.100.6.1.9] exists or certificate "
                       "leaf[field.1.2.840.113635.100.6.1.25.1] exists or certificate leaf[subject.OU] = \"") +
           firstTeam + "\" or certificate leaf[subject.OU] = \"" + secondTeam +
           "\")) or (identifier \"lab.orvik.halvorine-quenta\" and certificate leaf[subject.OU] = \"" + secondTeam +
           "\"))";
}

// Passing std::nullopt means the value is absent, which differs from an empty string. The anchor
// defaults to true, so a case about a missing anchor has to pass the extensions, even if empty,
// and then false.
CodeIdentity signedBy(std::optional<std::string> identifier, std::optional<std::string> team,
                      std::vector<std::string> extensions = {}, bool anchor = true) {
    // The values are given by position. Identifier and team have the same type, so swapping them
    // would still compile and would quietly change what the cases test.
    return CodeIdentity{std::move(identifier), std::move(team), std::move(extensions), anchor};
}

struct ClientCase {
    // Also becomes the suffix of the generated test name, so it must be unique within its table
    // and hold only letters, digits and underscores, as GoogleTest demands.
    const char* name;
    CodeIdentity identity;
    bool admitted;
};

// GoogleTest finds this overload through the namespace of the argument, so it has to stay beside
// the struct. Without it, a parameter would be shown as raw bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientRequirement : public ::testing::TestWithParam<ClientCase> {};

// Each identity is judged by both routes, the parsed object and the one-call function, so a
// difference between them shows up as a failure in the same case.
TEST_P(ClientRequirement, AdmitsExactlyTheTwoApplications) {
    std::optional<CodeRequirement> requirement = CodeRequirement::parse(clientRequirement());
    // Has to be an assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->isSatisfiedBy(GetParam().identity), GetParam().admitted);
    EXPECT_EQ(requirementAdmits(clientRequirement(), GetParam().identity), GetParam().admitted);
}

// Most refused rows spoil one detail of an identity that would otherwise pass, which shows that
// matching is exact. For instance, mainNeitherTeamNorExtension carries numbers one component
// shorter and one component longer than the store extension, so a prefix comparison would wrongly
// admit it. Likewise "lab.orvik.Kestrov" and "lab.orvik.Kestrova2" guard against prefix matches on
// the identifier in either direction.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientRequirement,
    ::testing::Values(
        ClientCase{"storeEditionFirstTeam", signedBy("lab.orvik.halvorine-quenta", firstTeam), false},
        ClientCase{"storeEditionSecondTeam", signedBy("lab.orvik.halvorine-quenta", secondTeam), true},
        ClientCase{"storeEditionExtensionsOnly",
                   signedBy("lab.orvik.halvorine-quenta", std::nullopt, {developerIdExtension, storeExtension}), false},
        ClientCase{"mainFirstTeam", signedBy("lab.orvik.Kestrova", firstTeam), true},
        ClientCase{"mainSecondTeam", signedBy("lab.orvik.Kestrova", secondTeam), true},
        ClientCase{"mainDeveloperIdExtension", signedBy("lab.orvik.Kestrova", std::nullopt, {developerIdExtension}), true},
        ClientCase{"mainStoreExtensionAmongOthers",
                   signedBy("lab.orvik.Kestrova", std::nullopt, {"2.5.29.15", storeExtension}), true},
        ClientCase{"mainNeitherTeamNorExtension",
                   signedBy("lab.orvik.Kestrova", "Z9Z9Z9Z9Z9", {"1.2.840.113635.100.6.1.25", "1.2.840.113635.100.6.1.25.1.1",
                                                               "1.2.840.113635.100.6.1"}),
                   false},
        ClientCase{"mainTeamInLowerCase", signedBy("lab.orvik.Kestrova", "k7qx3m9p2a"), false},
        ClientCase{"mainTeamWithTrailingSpace", signedBy("lab.orvik.Kestrova", std::string(firstTeam) + " "), false},
        ClientCase{"identifierInLowerCase",
                   signedBy("lab.orvik.kestrova", firstTeam, {developerIdExtension, storeExtension}), false},
        ClientCase{"identifierWithSuffix", signedBy("lab.orvik.Kestrova2", secondTeam, {developerIdExtension}), false},
        ClientCase{"identifierPrefixOnly", signedBy("lab.orvik.Kestrov", secondTeam, {developerIdExtension}), false},
        ClientCase{"otherIdentifierSecondTeam", signedBy("lab.orvik.halvorine.helper", secondTeam), false},
        ClientCase{"noIdentifier", signedBy(std::nullopt, secondTeam, {developerIdExtension, storeExtension}), false},
        ClientCase{"mainWithoutAnchor", signedBy("lab.orvik.Kestrova", firstTeam, {developerIdExtension}, false), false},
        ClientCase{"storeEditionWithoutAnchor", signedBy("lab.orvik.halvorine-quenta", secondTeam, {}, false), false}),
    [](const auto& info) { return info.param.name; });

struct ParseCase {
    const char* name;
    // Held as std::string rather than a C string because some rows contain a NUL character, which
    // would otherwise cut the text short.
    std::string text;
    bool parses;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class RequirementParsing : public ::testing::TestWithParam<ParseCase> {};

// Looks only at whether a value came back. What an accepted text means is left to the
// RequirementMeaning suite.
TEST_P(RequirementParsing, AcceptsTheGrammarAndNothingElse) {
    EXPECT_EQ(CodeRequirement::parse(GetParam().text).has_value(), GetParam().parses);
}

// Wraps the text in balanced parentheses: depth 2 around "x" gives "((x))". Used with
// maximumNesting and maximumNesting + 1, it pins the limit from both sides.
std::string nested(size_t depth, const std::string& inner) { return std::string(depth, '(') + inner + std::string(depth, ')'); }

// The result ends with the repeated text, so callers passing a term followed by "and" must append
// a last term. Two repeats of "a and " plus "b" give "a and a and b".
std::string repeated(const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) all += text;
    return all;
}

// The rows with a NUL pass an explicit length, because the plain constructor would stop at the
// NUL. "anchor apple generic" has 20 characters, so 21 keeps the NUL after it; with 20 the text
// would be valid and the row would fail. The chain of 50000 "and" operators has no parentheses and
// must parse, so its length may not count as nesting.
INSTANTIATE_TEST_SUITE_P(
    Table, RequirementParsing,
    ::testing::Values(
        ParseCase{"clientRequirement", clientRequirement(), true},
        ParseCase{"anchorAlone", "anchor apple generic", true},
        ParseCase{"freeWhiteSpace", "\t anchor\napple \r\n generic \n and(\tidentifier\"x\" )", true},
        ParseCase{"spacesInsideBrackets", "certificate leaf [ field.1.2.3 ] exists", true},
        ParseCase{"noSpacesAroundEquals", "certificate leaf[subject.OU]=\"X\"", true},
        ParseCase{"singleComponentOid", "certificate leaf[field.7] exists", true},
        ParseCase{"escapedQuoteAndBackslash", "identifier \"a\\\"b\\\\c\"", true},
        ParseCase{"emptyString", "identifier \"\"", true},
        ParseCase{"redundantParentheses", "((anchor apple generic)) or (identifier \"a\")", true},
        ParseCase{"deepestAllowedNesting", nested(CodeRequirement::maximumNesting, "anchor apple generic"), true},
        ParseCase{"longFlatChain", repeated("identifier \"a\" and ", 50000) + "anchor apple generic", true},

        ParseCase{"empty", "", false},
        ParseCase{"onlyWhiteSpace", " \t\n", false},
        ParseCase{"unknownKeyword", "anchor apple specific", false},
        ParseCase{"keywordsAreCaseSensitive", "anchor apple generic AND identifier \"x\"", false},
        ParseCase{"keywordsRunTogether", "anchorapple generic", false},
        ParseCase{"incompleteAnchor", "anchor apple", false},
        ParseCase{"identifierWithoutString", "identifier", false},
        ParseCase{"unquotedIdentifier", "identifier lab.orvik.Kestrova", false},
        ParseCase{"singleQuotes", "identifier 'x'", false},
        ParseCase{"unterminatedString", "identifier \"lab.orvik.Kestrova", false},
        ParseCase{"escapedClosingQuote", "identifier \"x\\\"", false},
        ParseCase{"unknownEscape", "identifier \"a\\nb\"", false},
        ParseCase{"nulInString", std::string("identifier \"a\0b\"", 16), false},
        ParseCase{"nulAfterRequirement", std::string("anchor apple generic\0", 21), false},
        ParseCase{"missingClosingParenthesis", "(anchor apple generic", false},
        ParseCase{"extraClosingParenthesis", "anchor apple generic)", false},
        ParseCase{"emptyParentheses", "()", false},
        ParseCase{"trailingTerm", "anchor apple generic anchor apple generic", false},
        ParseCase{"trailingString", "identifier \"a\" \"b\"", false},
        ParseCase{"danglingAnd", "anchor apple generic and", false},
        ParseCase{"leadingOr", "or anchor apple generic", false},
        ParseCase{"twoOperators", "anchor apple generic and or identifier \"x\"", false},
        ParseCase{"otherCertificate", "certificate root[subject.OU] = \"X\"", false},
        ParseCase{"otherSubjectField", "certificate leaf[subject.CN] = \"X\"", false},
        ParseCase{"subjectWithExists", "certificate leaf[subject.OU] exists", false},
        ParseCase{"fieldCompared", "certificate leaf[field.1.2] = \"X\"", false},
        ParseCase{"unclosedBracket", "certificate leaf[field.1.2 exists", false},
        ParseCase{"oidEmpty", "certificate leaf[field.] exists", false},
        ParseCase{"oidDoubleDot", "certificate leaf[field.1..2] exists", false},
        ParseCase{"oidLeadingDot", "certificate leaf[field..1] exists", false},
        ParseCase{"oidTrailingDot", "certificate leaf[field.1.2.] exists", false},
        ParseCase{"oidLetter", "certificate leaf[field.1.2a] exists", false},
        ParseCase{"oidNegative", "certificate leaf[field.-1] exists", false},
        ParseCase{"tooDeepNesting", nested(CodeRequirement::maximumNesting + 1, "anchor apple generic"), false},
        ParseCase{"hundredThousandOpenings", std::string(100000, '('), false}),
    [](const auto& info) { return info.param.name; });

struct MeaningCase {
    const char* name;
    std::string text;
    CodeIdentity identity;
    // Meaningful only for text that parses; a row with invalid text fails at the assertion before
    // this is compared.
    bool satisfied;
};

void PrintTo(const MeaningCase& c, std::ostream* os) { *os << c.name; }

class RequirementMeaning : public ::testing::TestWithParam<MeaningCase> {};

// The rows with escapes compare the unescaped value: the requirement text a\"b\\c must match the
// identifier a"b\c. The row with an empty identifier must refuse an absent one, so absence may not
// be treated as an empty string.
TEST_P(RequirementMeaning, EvaluatesAsWritten) {
    std::optional<CodeRequirement> requirement = CodeRequirement::parse(GetParam().text);
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->isSatisfiedBy(GetParam().identity), GetParam().satisfied);
}

// In the first two cases "and" binding tighter gives true, while grouping "or" first would
// give false.
INSTANTIATE_TEST_SUITE_P(
    Table, RequirementMeaning,
    ::testing::Values(
        MeaningCase{"andBindsTighterOnTheRight", "identifier \"A\" or identifier \"B\" and anchor apple generic",
                    signedBy("A", std::nullopt, {}, false), true},
        MeaningCase{"andBindsTighterOnTheLeft", "anchor apple generic and identifier \"B\" or identifier \"A\"",
                    signedBy("A", std::nullopt, {}, false), true},
        MeaningCase{"parenthesesOverridePrecedence", "(identifier \"A\" or identifier \"B\") and anchor apple generic",
                    signedBy("A", std::nullopt, {}, false), false},
        MeaningCase{"escapesAreUndone", "identifier \"a\\\"b\\\\c\"", signedBy("a\"b\\c", std::nullopt), true},
        MeaningCase{"escapesAreNotKeptLiterally", "identifier \"a\\\"b\"", signedBy("a\\\"b", std::nullopt), false},
        MeaningCase{"emptyIdentifierIsNotAbsent", "identifier \"\"", signedBy(std::nullopt, std::nullopt), false},
        MeaningCase{"teamIsNotAnIdentifier", "identifier \"K7QX3M9P2A\"", signedBy(std::nullopt, firstTeam), false},
        MeaningCase{"identifierIsNotATeam", "certificate leaf[subject.OU] = \"K7QX3M9P2A\"", signedBy(firstTeam, std::nullopt),
                    false},
        MeaningCase{"longChainAllTrue", repeated("anchor apple generic and ", 50000) + "identifier \"a\"",
                    signedBy("a", std::nullopt), true},
        MeaningCase{"longChainOneFalse", repeated("anchor apple generic and ", 50000) + "identifier \"b\"",
                    signedBy("a", std::nullopt), false},
        MeaningCase{"deepNestingKeepsMeaning",
                    nested(CodeRequirement::maximumNesting, "identifier \"x\" or anchor apple generic") + " and identifier \"a\"",
                    signedBy("a", std::nullopt), true}),
    [](const auto& info) { return info.param.name; });

struct AnchorNeedCase {
    const char* name;
    std::string text;
    bool required;
};

void PrintTo(const AnchorNeedCase& c, std::ostream* os) { *os << c.name; }

class RequirementAnchorNeed : public ::testing::TestWithParam<AnchorNeedCase> {};

// Said to need the anchor only when no identity without it could be admitted; the peer check
// then refuses a program without the anchor before reading anything of its bundle.
TEST_P(RequirementAnchorNeed, IsSaidOnlyWhenEveryAdmittedIdentityHasIt) {
    std::optional<CodeRequirement> requirement = CodeRequirement::parse(GetParam().text);
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->requiresAnchorAppleGeneric(), GetParam().required);
    // The reverse is not checked: a false answer does not prove that this particular identity
    // would be admitted, as with a row whose identifier is "a".
    if (GetParam().required) {
        // Not even an identity with everything else the requirement could ask for is admitted.
        EXPECT_FALSE(requirement->isSatisfiedBy(signedBy("lab.orvik.Kestrova", firstTeam,
                                                         {developerIdExtension, storeExtension}, false)));
    }
}

// The answer depends on how the anchor is combined. Under "and", one side needing it is enough;
// under "or", both sides must need it. In anchorOnlyBesideAnAlternative the team can stand in for
// the anchor, so identifier "a" with that team is admitted without one and the answer is false.
INSTANTIATE_TEST_SUITE_P(
    Table, RequirementAnchorNeed,
    ::testing::Values(
        AnchorNeedCase{"clientRequirement", clientRequirement(), true},
        AnchorNeedCase{"anchorAlone", "anchor apple generic", true},
        AnchorNeedCase{"anchorInEveryBranch",
                       "(anchor apple generic and identifier \"a\") or (identifier \"b\" and anchor apple generic)", true},
        AnchorNeedCase{"anchorDeepInside", nested(CodeRequirement::maximumNesting, "anchor apple generic") +
                                               " and identifier \"lab.orvik.Kestrova\"",
                       true},
        AnchorNeedCase{"identifierOnly", "identifier \"lab.orvik.Kestrova\"", false},
        AnchorNeedCase{"anchorInOneBranch", "anchor apple generic or identifier \"lab.orvik.Kestrova\"", false},
        AnchorNeedCase{"anchorOnlyBesideAnAlternative",
                       "(anchor apple generic or certificate leaf[subject.OU] = \"K7QX3M9P2A\") and identifier \"a\"", false}),
    [](const auto& info) { return info.param.name; });

TEST(RequirementAdmits, UnparsableTextAdmitsNobody) {
    CodeIdentity everything = signedBy("lab.orvik.Kestrova", firstTeam, {developerIdExtension, storeExtension});
    // Shows first that this identity can be admitted, so the refusals below come from the text and
    // not from the identity.
    ASSERT_TRUE(requirementAdmits("anchor apple generic", everything));
    // Without the added parenthesis this identity would be admitted, as in the mainFirstTeam case.
    // Evaluating the valid beginning and ignoring the rest would therefore fail here, and also on
    // the next line, where the part before "or" is already true.
    EXPECT_FALSE(requirementAdmits(clientRequirement() + ")", everything));
    EXPECT_FALSE(requirementAdmits("anchor apple generic or", everything));
    EXPECT_FALSE(requirementAdmits("", everything));
}

// A missing identity is not the same as a CodeIdentity with empty members: here there is nothing
// to evaluate, and the answer must be false even though both texts parse.
TEST(RequirementAdmits, NoIdentityIsNeverAdmitted) {
    EXPECT_FALSE(requirementAdmits("anchor apple generic or identifier \"x\"", std::nullopt));
    EXPECT_FALSE(requirementAdmits(clientRequirement(), std::nullopt));
}

}  // namespace
}  // namespace halvorine
