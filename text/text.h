#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvorine {

// Splits UTF-8 text into lines at LF, CR, CR LF (one break), VT, FF, U+0085, U+2028 and
// U+2029. Empty lines are dropped. The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);

// Calls `visit` for each non-empty line, as splitLines would give them, without a vector.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit);

enum class EmptyPieces { drop, keep };

// Splits at every `separator` byte; empty pieces are dropped or kept.
std::vector<std::string_view> splitAt(std::string_view text, char separator, EmptyPieces empties);

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string firstCharacters(std::string_view text, size_t count);

// Full Unicode lower-case mapping with the root locale (so "İ" becomes "i̇", two characters).
std::string lowercased(std::string_view text);

// True when the text holds no control character (C0 or DEL) and no line break of any kind
// (U+0085, U+2028, U+2029 too): it stays one line wherever it is written.
bool isSingleLineText(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8Repaired(std::string_view bytes);

// A decimal integer: an optional "+" or "-", then one or more ASCII digits and nothing else,
// within the range of T.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude unsigned, then check it against the target's range.
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if constexpr (std::is_unsigned_v<T>) {
            if (magnitude != 0) return std::nullopt;
            return T{0};
        } else {
            uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (magnitude > limit) return std::nullopt;
            if (magnitude == limit) return std::numeric_limits<T>::min();
            return static_cast<T>(-static_cast<T>(magnitude));
        }
    }
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(magnitude);
}

// ---- implementation of forEachLine ----

namespace detail {
// Length of the line break starting at text[i], or 0 when there is none.
inline size_t lineBreakLength(std::string_view text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2) return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    if (c == 0xE2) {
        return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                        static_cast<unsigned char>(text[i + 2]) == 0xA9)
                   ? 3
                   : 0;
    }
    return 0;
}

inline bool mayStartLineBreak(unsigned char c) { return (c >= '\n' && c <= '\r') || c == 0xC2 || c == 0xE2; }
}  // namespace detail

template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (!detail::mayStartLineBreak(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t length = detail::lineBreakLength(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        if (i > start) visit(text.substr(start, i - start));
        i += length;
        start = i;
    }
    if (text.size() > start) visit(text.substr(start));
}

}  // namespace halvorine

namespace halvorine {

// Removes horizontal white space (space, tab and the other space separators, but no line
// breaks) from both ends.
std::string_view trimHorizontalWhitespace(std::string_view text);

// True when the text is empty or holds only white space and line breaks.
bool isBlank(std::string_view text);

}  // namespace halvorine
