/*
 * Helpers for UTF-8 text: splitting, cutting to a length, lower-casing, validation, repair and
 * trimming. firstCharacters and lowercased handle pure ASCII byte by byte and go through ICU's
 * UTF-16 strings otherwise, so both paths must agree on ASCII input. The splitting and trimming
 * functions return views into the caller's bytes, which must outlive the result. Line breaks are
 * recognised by the templates in the header, while the space separators are matched here on their
 * UTF-8 bytes.
 */
#include "text/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>

namespace halvorine {

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as negative
// and pass for ASCII. Empty text counts as ASCII.
bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    forEachLine(text, [&lines](std::string_view line) { lines.push_back(line); });
    return lines;
}

// With ',' the text "a,,b" gives "a", "", "b" under keep and "a", "b" under drop. Empty text gives
// one empty piece under keep and none under drop.
std::vector<std::string_view> splitAt(std::string_view text, char separator, EmptyPieces empties) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty() || empties == EmptyPieces::keep) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        // After a trailing separator start equals text.size(), which substr still accepts; the
        // next round then yields the last, empty piece.
        start = end + 1;
    }
    return pieces;
}

std::string firstCharacters(std::string_view text, size_t count) {
    if (isAscii(text)) {
        // In ASCII every byte is one character, except CR LF, which is a single one.
        size_t i = 0;
        // For "a\r\nb" and a count of 2, i goes 0, 1, 3, so the pair is never cut in half.
        for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
            i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        }
        return std::string(text.substr(0, i));
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the whole text is returned, uncut.
    if (U_FAILURE(status) || !characters) return std::string(text);
    // The iterator keeps a reference to this string, so it must stay alive and unchanged while
    // boundaries are read.
    characters->setText(unicode);
    // Boundaries are UTF-16 offsets, not byte offsets, so the cut is made on the ICU string before
    // converting back.
    int32_t end = characters->first();
    for (size_t taken = 0; taken < count; ++taken) {
        int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string result;
    unicode.tempSubString(0, end).toUTF8String(result);
    return result;
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string result(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return result;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t size = bytes.size();
    size_t i = 0;
    while (i < size) {
        // Skip ASCII eight bytes at a time; most tool output is ASCII.
        while (i + 8 <= size) {
            uint64_t block;
            __builtin_memcpy(&block, data + i, 8);
            // A set top bit means a non-ASCII byte somewhere in the block; the single steps below
            // walk up to it.
            if (block & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= size) break;
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        // A sequence is at most four bytes; decode within a window so any text length works.
        const uint8_t* window = data + i;
        int32_t length = static_cast<int32_t>(size - i < 4 ? size - i : 4);
        int32_t offset = 0;
        UChar32 c;
        U8_NEXT(window, offset, length, c);
        // U8_NEXT sets c negative for an ill-formed sequence, and also for one cut off by the end
        // of the text, because the window ends there too.
        if (c < 0) return false;
        i += static_cast<size_t>(offset);
    }
    return true;
}

std::string utf8Repaired(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

}  // namespace halvorine

namespace halvorine {

namespace {

// Length of the space separator (Unicode Zs) or tab starting at text[i], or 0.
size_t horizontalSpaceLength(std::string_view text, size_t i) {
    auto byte = [&text](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    unsigned char c = byte(i);
    if (c == ' ' || c == '\t') return 1;
    if (c == 0xC2 && byte(i + 1) == 0xA0) return 2;                                           // U+00A0
    if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;                    // U+1680
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) <= 0x8A || byte(i + 2) == 0xAF)) {   // U+2000-200A, U+202F
        // At the end of the text byte(i + 2) is 0, which passes the <= 0x8A test above, so the
        // lower limit is checked here.
        return byte(i + 2) >= 0x80 ? 3 : 0;
    }
    if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;                    // U+205F
    if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;                    // U+3000
    return 0;
}

// Length of the space separator ending just before text[end], or 0.
size_t horizontalSpaceLengthBefore(std::string_view text, size_t end) {
    for (size_t length = 1; length <= 3 && length <= end; ++length) {
        // For a text ending in C2 A0, length 1 sees only A0 and fails; length 2 matches. Equality
        // ensures that the separator ends exactly at end.
        if (horizontalSpaceLength(text, end - length) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trimHorizontalWhitespace(std::string_view text) {
    size_t start = 0;
    while (size_t length = horizontalSpaceLength(text, start)) start += length;
    size_t end = text.size();
    while (end > start) {
        size_t length = horizontalSpaceLengthBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(start, end - start);
}

bool isBlank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t length = horizontalSpaceLength(text, i);
        // lineBreakLength reads text[i] unchecked, so the loop condition must hold first.
        if (length == 0) length = detail::lineBreakLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool isSingleLineText(std::string_view text) {
    for (unsigned char c : text) {
        // Tab is below 0x20, so it fails the test as well.
        if (c < 0x20 || c == 0x7F) return false;
    }
    for (std::string_view lineBreak : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (text.find(lineBreak) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace halvorine
