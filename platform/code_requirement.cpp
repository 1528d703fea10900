/*
 * Parses a requirement expression into postfix steps and evaluates them against a CodeIdentity.
 * Text passes through Lexer to Parser, which accepts it as a whole or not at all, so a malformed
 * requirement admits no one. evaluate runs the steps on a stack with the term test it is handed;
 * this serves both the comparison with an identity and the constructor's question whether the
 * anchor is indispensable. processSatisfiesRequirement uses that answer to refuse a process before
 * its bundle's records are read.
 */
#include "platform/code_requirement.h"

#include <algorithm>

namespace halvorine {

namespace {

// The kinds end and invalid are kept apart so that an unreadable character is never taken for the
// end of the text, which would let a broken requirement parse.
enum class TokenKind : uint8_t { end, word, string, openParenthesis, closeParenthesis, openBracket, closeBracket, equals, invalid };

struct Token {
    TokenKind kind = TokenKind::invalid;
    // The word, or the string with its escapes undone.
    std::string text;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Words run together letters, digits and dots, so "field.1.2.3" and "subject.OU" are one token.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// Digits separated by single dots, with no empty component.
bool isObjectIdentifier(std::string_view text) {
    // Starting as true makes empty text and a leading dot fail. "1.2" passes, "1..2" fails at its
    // second dot, and "1." fails at the return because no digit followed the dot.
    bool componentEmpty = true;
    for (char c : text) {
        if (c == '.') {
            if (componentEmpty) return false;
            componentEmpty = true;
        } else if (c >= '0' && c <= '9') {
            componentEmpty = false;
        } else {
            return false;
        }
    }
    return !componentEmpty;
}

class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    Token next() {
        while (position_ < text_.size() && isSpace(text_[position_])) ++position_;
        // The position stays put here, so further calls keep giving the end token.
        if (position_ == text_.size()) return {TokenKind::end, {}};
        char c = text_[position_];
        if (c == '"') return quoted();
        if (isWordCharacter(c)) {
            size_t start = position_;
            while (position_ < text_.size() && isWordCharacter(text_[position_])) ++position_;
            return {TokenKind::word, std::string(text_.substr(start, position_ - start))};
        }
        ++position_;
        switch (c) {
        case '(': return {TokenKind::openParenthesis, {}};
        case ')': return {TokenKind::closeParenthesis, {}};
        case '[': return {TokenKind::openBracket, {}};
        case ']': return {TokenKind::closeBracket, {}};
        case '=': return {TokenKind::equals, {}};
        default: return {TokenKind::invalid, {}};
        }
    }

private:
    // An unterminated string, an unknown escape or a NUL byte makes the token invalid.
    Token quoted() {
        std::string value;
        for (++position_; position_ < text_.size(); ++position_) {
            char c = text_[position_];
            if (c == '"') {
                ++position_;
                return {TokenKind::string, std::move(value)};
            }
            if (c == '\0') break;
            if (c == '\\') {
                if (++position_ == text_.size()) break;
                c = text_[position_];
                // Only a quote or a backslash may be escaped. The escaped character takes the
                // backslash's place and is appended below, so \" adds a quote without ending the
                // string.
                if (c != '"' && c != '\\') break;
            }
            value += c;
        }
        return {TokenKind::invalid, {}};
    }

    // Not owned, so the text must outlive the lexer. Tokens copy what they need, which leaves the
    // finished steps independent of it.
    std::string_view text_;
    size_t position_ = 0;
};

}  // namespace

// Recursive descent with one token of look-ahead, writing the steps in postfix order.
class CodeRequirement::Parser {
public:
    explicit Parser(std::string_view text) : lexer_(text) { advance(); }

    std::optional<std::vector<Step>> parseAll() {
        // The end check refuses leftovers: in "anchor apple generic )" the first three words form
        // a valid requirement, but the parenthesis makes the whole text fail.
        if (!requirement() || current_.kind != TokenKind::end) return std::nullopt;
        return std::move(steps_);
    }

private:
    void advance() { current_ = lexer_.next(); }

    bool accept(TokenKind kind) {
        if (current_.kind != kind) return false;
        advance();
        return true;
    }

    bool acceptWord(std::string_view word) {
        if (current_.kind != TokenKind::word || current_.text != word) return false;
        advance();
        return true;
    }

    bool acceptString(Operation operation) {
        if (current_.kind != TokenKind::string) return false;
        // The operand is moved out before advance() overwrites the current token.
        steps_.push_back({operation, std::move(current_.text)});
        advance();
        return true;
    }

    // The result is constantly true so that a call can close a chain of && conditions.
    bool emit(Operation operation, std::string operand = {}) {
        steps_.push_back({operation, std::move(operand)});
        return true;
    }

    // "or" binds more loosely than "and" because its operands are whole conjunctions. For terms A,
    // B and C, "A or B and C" is written as A B C allOf anyOf, while "(A or B) and C" becomes A B
    // anyOf C allOf.
    bool requirement() {
        if (!conjunction()) return false;
        while (acceptWord("or")) {
            if (!conjunction()) return false;
            emit(Operation::anyOf);
        }
        return true;
    }

    bool conjunction() {
        if (!term()) return false;
        while (acceptWord("and")) {
            if (!term()) return false;
            emit(Operation::allOf);
        }
        return true;
    }

    // A false result is final: tokens already consumed are not put back, and the callers pass the
    // failure up without trying another reading. Steps emitted up to then are dropped with the
    // parser.
    bool term() {
        if (accept(TokenKind::openParenthesis)) {
            // Each level costs a few stack frames; the limit keeps hostile text from using them up.
            if (++depth_ > maximumNesting) return false;
            if (!requirement() || !accept(TokenKind::closeParenthesis)) return false;
            // Counts the groups open at this point, not all those seen: "(A) and (B)" never gets
            // beyond a depth of 1.
            --depth_;
            return true;
        }
        if (acceptWord("anchor")) {
            return acceptWord("apple") && acceptWord("generic") && emit(Operation::anchorAppleGeneric);
        }
        if (acceptWord("identifier")) return acceptString(Operation::identifier);
        if (acceptWord("certificate")) return certificateTerm();
        return false;
    }

    bool certificateTerm() {
        if (!acceptWord("leaf") || !accept(TokenKind::openBracket) || current_.kind != TokenKind::word) return false;
        std::string field = std::move(current_.text);
        advance();
        if (!accept(TokenKind::closeBracket)) return false;
        constexpr std::string_view extensionPrefix = "field.";
        if (field.starts_with(extensionPrefix)) {
            // The lexer delivers "field.1.2.3" as one word, which leaves "1.2.3" as the operand. A
            // bare "field." leaves empty text and is refused.
            std::string oid = field.substr(extensionPrefix.size());
            return isObjectIdentifier(oid) && acceptWord("exists") && emit(Operation::certificateExtension, std::move(oid));
        }
        if (field == "subject.OU") return accept(TokenKind::equals) && acceptString(Operation::subjectOU);
        return false;
    }

    Lexer lexer_;
    Token current_;
    size_t depth_ = 0;
    std::vector<Step> steps_;
};

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    std::optional<std::vector<Step>> steps = Parser(text).parseAll();
    if (!steps) return std::nullopt;
    return CodeRequirement(std::move(*steps));
}

template <typename Term>
bool CodeRequirement::evaluate(Term term) const {
    // Operands wait here until their operator arrives. For A B allOf with A true and B false, the
    // stack goes from [true] to [true, false] to [false]. Every term is tested, even when an
    // earlier one has settled the result.
    std::vector<bool> values;
    for (const Step& step : steps_) {
        if (step.operation != Operation::allOf && step.operation != Operation::anyOf) {
            values.push_back(term(step));
            continue;
        }
        // An operator takes two values and leaves one: the right operand is popped, and the left
        // one is overwritten with the result.
        bool right = values.back();
        values.pop_back();
        values.back() = step.operation == Operation::allOf ? values.back() && right : values.back() || right;
    }
    // The parser only builds well-formed sequences, which leave exactly one value.
    return values.size() == 1 && values.back();
}

// With "and" and "or" only, making a term true never makes the whole false. So if the
// requirement is false with every term true but the anchor, it is false for every identity
// without the anchor.
CodeRequirement::CodeRequirement(std::vector<Step> steps)
    : steps_(std::move(steps)),
      requiresAnchor_(!evaluate([](const Step& step) { return step.operation != Operation::anchorAppleGeneric; })) {}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity) const {
    return evaluate([&identity](const Step& step) {
        switch (step.operation) {
        case Operation::anchorAppleGeneric: return identity.anchorAppleGeneric;
        // An absent identifier equals no operand, not even an empty one; the team identifier below
        // behaves the same way.
        case Operation::identifier: return identity.identifier == step.operand;
        case Operation::certificateExtension:
            return std::ranges::find(identity.certificateExtensions, step.operand) != identity.certificateExtensions.end();
        case Operation::subjectOU: return identity.teamIdentifier == step.operand;
        // evaluate() combines these two itself and does not pass them to the term test.
        case Operation::allOf:
        case Operation::anyOf: break;
        }
        return false;
    });
}

bool requirementAdmits(std::string_view requirementText, const std::optional<CodeIdentity>& identity) {
    if (!identity) return false;
    std::optional<CodeRequirement> requirement = CodeRequirement::parse(requirementText);
    return requirement && requirement->isSatisfiedBy(*identity);
}

bool processSatisfiesRequirement(pid_t pid, const CodeRequirement& requirement) {
    // Where the program sits and who could have put it there need no parsing; a peer that
    // fails them is refused before anything it wrote is read.
    std::optional<BundledProgram> program = bundledProgramOfProcess(pid);
    // In "anchor apple generic and identifier "x"" a missing anchor settles the matter here. With
    // "or" in place of "and" the identifier could still satisfy the requirement, so the records
    // have to be read.
    if (!program || (!program->anchorAppleGeneric && requirement.requiresAnchorAppleGeneric())) return false;
    std::optional<CodeIdentity> identity = codeIdentityOfBundledProgram(*program);
    // The anchor is tested again as part of the requirement, and the answer can differ from the
    // one above: an identity without a readable signing record has it false even when the program
    // has it true.
    return identity && requirement.isSatisfiedBy(*identity);
}

}  // namespace halvorine
