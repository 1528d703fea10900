#pragma once

#include "platform/code_identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// A code-signing requirement in the part of the system's requirement language we use:
//
//   requirement := conjunction ("or" conjunction)*
//   conjunction := term ("and" term)*
//   term        := "(" requirement ")"
//                | "anchor" "apple" "generic"
//                | "identifier" STRING
//                | "certificate" "leaf" "[" "field." OID "]" "exists"
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//
// STRING is double-quoted, with \" and \\ as the only escapes; OID is digits separated by
// single dots. Keywords are case-sensitive; white space between tokens is free.
class CodeRequirement {
public:
    // Nothing when the text is not a requirement of that grammar, or nests parentheses more
    // than `maximumNesting` deep.
    static std::optional<CodeRequirement> parse(std::string_view text);

    bool isSatisfiedBy(const CodeIdentity& identity) const;

    // True when no identity without anchorAppleGeneric satisfies it, so that a program lacking
    // the anchor can be refused before any of its records is read.
    bool requiresAnchorAppleGeneric() const { return requiresAnchor_; }

    static constexpr size_t maximumNesting = 64;

private:
    class Parser;
    enum class Operation : uint8_t { anchorAppleGeneric, identifier, certificateExtension, subjectOU, allOf, anyOf };
    struct Step {
        Operation operation;
        std::string operand;
    };

    explicit CodeRequirement(std::vector<Step> steps);

    // Evaluates the steps with `term` giving the value of each term.
    template <typename Term>
    bool evaluate(Term term) const;

    // Postfix order: evaluated with a small stack, so that long chains of "and" or "or" need
    // no recursion.
    std::vector<Step> steps_;
    bool requiresAnchor_ = false;
};

// Whether a program with `identity` satisfies the requirement text. Text that cannot be parsed
// admits nobody, nor does it admit a program without an identity.
bool requirementAdmits(std::string_view requirementText, const std::optional<CodeIdentity>& identity);

// Whether the program the running process `pid` executes satisfies `requirement`. The peer
// may be hostile, so what needs no parsing is decided before any of its records is read.
bool processSatisfiesRequirement(pid_t pid, const CodeRequirement& requirement);

}  // namespace halvorine
