// libFuzzer target: code-requirement text and the identities it is checked against.
// Input: one byte of identity flags, one byte choosing texts, then the requirement text.
// Text that does not parse admits nobody; parsing and checking give the same answer twice; an
// accepted text has balanced parentheses nested at most maximumNesting deep, and the limit is
// exact; with no negation in the language, gaining the anchor or an extension never loses
// admission; and the clients' own requirement admits exactly the programs it describes, never
// one without the anchor.
#include "agent/client_requirement.h"
#include "build_settings.h"
#include "fuzz/invariants.h"
#include "platform/code_requirement.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace halvorine;
using fuzz::shown;

constexpr const char* mainIdentifier = "lab.orvik.Kestrova";
constexpr const char* storeIdentifier = "lab.orvik.halvorine-quenta";
constexpr const char* developerIdExtension = "1.2.840.113635.100.6.1.9";
constexpr const char* storeExtension = "1.2.840.113635.100.6.1.25.1";

// The double-quoted strings of the text with their escapes undone, so that identities can
// carry the values the text asks for.
std::vector<std::string> quotedStrings(std::string_view text) {
    std::vector<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        std::string value;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
        found.push_back(std::move(value));
    }
    return found;
}

std::optional<std::string> choose(unsigned choice, const std::vector<std::string>& strings, unsigned pick,
                                  const char* first, const char* second) {
    switch (choice & 3) {
    case 0: return std::nullopt;
    case 1: return first;
    case 2: return second;
    default: return strings.empty() ? std::string() : strings[pick % strings.size()];
    }
}

std::string describe(const CodeIdentity& identity) {
    std::string text = "anchor=" + std::string(identity.anchorAppleGeneric ? "yes" : "no") +
                       " identifier=" + shown(identity.identifier) + " team=" + shown(identity.teamIdentifier) +
                       " extensions=";
    for (const std::string& extension : identity.certificateExtensions) text += shown(extension) + " ";
    return text;
}

// Parentheses outside strings: whether they balance, and how deep they go.
struct Nesting {
    bool balanced = true;
    size_t depth = 0;
};

Nesting nestingOf(std::string_view text) {
    Nesting nesting;
    size_t open = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '(') {
            nesting.depth = std::max(nesting.depth, ++open);
        } else if (c == ')') {
            if (open == 0) nesting.balanced = false;
            else --open;
        }
    }
    if (open != 0) nesting.balanced = false;
    return nesting;
}

bool admits(const std::optional<CodeRequirement>& requirement, const CodeIdentity& identity) {
    return requirement && requirement->isSatisfiedBy(identity);
}

void checkClientRequirement(const CodeIdentity& identity) {
    static const std::optional<CodeRequirement> client = CodeRequirement::parse(clientRequirement());
    FUZZ_CHECK(client.has_value(), "the clients' requirement does not parse: " + shown(clientRequirement()));
    bool admitted = client->isSatisfiedBy(identity);
    FUZZ_CHECK(admitted == requirementAdmits(clientRequirement(), identity), "requirementAdmits disagrees");
    if (!identity.anchorAppleGeneric) {
        FUZZ_CHECK(!admitted, "the clients' requirement admitted a program without the anchor: " + describe(identity));
        return;
    }
    // The requirement, written out by hand.
    std::string first = build::firstTeamIdentifier;
    std::string second = build::secondTeamIdentifier;
    auto has = [&identity](const char* extension) {
        return std::ranges::find(identity.certificateExtensions, extension) != identity.certificateExtensions.end();
    };
    bool mainApplication = identity.identifier == mainIdentifier &&
                           (has(developerIdExtension) || has(storeExtension) || identity.teamIdentifier == first ||
                            identity.teamIdentifier == second);
    bool storeEdition = identity.identifier == storeIdentifier && identity.teamIdentifier == second;
    FUZZ_CHECK(admitted == (mainApplication || storeEdition),
               std::string(admitted ? "admitted " : "refused ") + describe(identity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t flags = data[0];
    uint8_t picks = data[1];
    std::string_view text = fuzz::asText(data + 2, size - 2);
    std::vector<std::string> strings = quotedStrings(text);

    CodeIdentity identity;
    identity.anchorAppleGeneric = (flags & 1) != 0;
    identity.identifier = choose(flags >> 1, strings, picks & 15, mainIdentifier, storeIdentifier);
    identity.teamIdentifier = choose(flags >> 3, strings, picks >> 4, build::firstTeamIdentifier, build::secondTeamIdentifier);
    if (flags & 32) identity.certificateExtensions.push_back(developerIdExtension);
    if (flags & 64) identity.certificateExtensions.push_back(storeExtension);
    if (flags & 128) identity.certificateExtensions.push_back("1.2.3");

    checkClientRequirement(identity);

    std::optional<CodeRequirement> requirement = CodeRequirement::parse(text);
    FUZZ_CHECK(CodeRequirement::parse(text).has_value() == requirement.has_value(), "two parses disagree on " + shown(text));
    FUZZ_CHECK(!requirementAdmits(text, std::nullopt), "a program without an identity was admitted by " + shown(text));
    bool admitted = admits(requirement, identity);
    FUZZ_CHECK(requirementAdmits(text, identity) == admitted, "requirementAdmits disagrees on " + shown(text));
    if (!requirement) return 0;
    FUZZ_CHECK(requirement->isSatisfiedBy(identity) == admitted, "two checks disagree on " + shown(text));
    FUZZ_CHECK(admits(CodeRequirement::parse(text), identity) == admitted, "a second parse answers otherwise: " + shown(text));

    Nesting nesting = nestingOf(text);
    FUZZ_CHECK(nesting.balanced, "unbalanced parentheses accepted: " + shown(text));
    FUZZ_CHECK(nesting.depth <= CodeRequirement::maximumNesting,
               "nesting " + std::to_string(nesting.depth) + " accepted: " + shown(text));
    // Wrapped up to the limit it still parses; one more level is refused.
    size_t room = CodeRequirement::maximumNesting - nesting.depth;
    std::string full = std::string(room, '(') + std::string(text) + std::string(room, ')');
    FUZZ_CHECK(CodeRequirement::parse(full).has_value(), "refused at the nesting limit: " + shown(full));
    FUZZ_CHECK(!CodeRequirement::parse("(" + full + ")").has_value(), "accepted beyond the nesting limit: " + shown(full));

    // Monotonic: more of what a term asks for never turns admission into refusal.
    CodeIdentity richer = identity;
    richer.anchorAppleGeneric = true;
    richer.certificateExtensions.push_back(developerIdExtension);
    richer.certificateExtensions.push_back(storeExtension);
    FUZZ_CHECK(!admitted || requirement->isSatisfiedBy(richer),
               "admitted " + describe(identity) + " but not " + describe(richer) + " by " + shown(text));
    // Without the keyword the anchor cannot matter.
    if (text.find("anchor") == std::string_view::npos) {
        CodeIdentity flipped = identity;
        flipped.anchorAppleGeneric = !identity.anchorAppleGeneric;
        FUZZ_CHECK(requirement->isSatisfiedBy(flipped) == admitted, "the anchor changed the answer of " + shown(text));
    }
    return 0;
}
