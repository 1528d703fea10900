#pragma once

// Shared by the fuzz targets: a broken invariant prints what broke and aborts, which libFuzzer
// reports as a crash and saves the input for.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine::fuzz {

[[noreturn]] inline void invariantBroken(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n*** invariant broken at %s:%d: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "*** %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// FUZZ_CHECK(condition, detail): `detail` is any expression giving a std::string, evaluated
// only when the condition fails.
#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition)) ::halvorine::fuzz::invariantBroken(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Quoted with every byte outside printable ASCII escaped, so a report shows what was there.
inline std::string shown(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + "\"";
}

inline std::string shown(const std::string& text) { return shown(std::string_view(text)); }
inline std::string shown(const std::optional<std::string>& text) { return text ? shown(*text) : "(absent)"; }

// Well-formed UTF-8 by the Unicode definition (no overlong forms, surrogates or values above
// U+10FFFF). Written out here rather than taken from the code under test, so that a fault in
// the project's own check cannot hide one in a parser.
inline bool wellFormedUtf8(std::string_view text) {
    size_t i = 0;
    auto at = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        if (at(i + 1) < low || at(i + 1) > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

inline bool wellFormedUtf8(const std::string& text) { return wellFormedUtf8(std::string_view(text)); }
inline bool wellFormedUtf8(const std::optional<std::string>& text) { return !text || wellFormedUtf8(*text); }

}  // namespace halvorine::fuzz
