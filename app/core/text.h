#pragma once
// Small text helpers over UTF-8. Whitespace is the Unicode White_Space set
// (ASCII blanks and controls \t..\r, NEL, NBSP, the U+2000 spaces, line and
// paragraph separators, ideographic space); case mapping is ASCII only, which
// is all the word and code readers need.

#include <cstddef>
#include <string>
#include <string_view>

namespace kr::text {

// The non-ASCII part of whitespaceLengthAt; pos must lie inside the text.
size_t nonAsciiWhitespaceLengthAt(std::string_view text, size_t pos);

// Byte length of the whitespace character that starts at `pos`, 0 when the
// character there is not whitespace (or pos is past the end). Inline: every
// scanned read runs through it byte by byte.
inline size_t whitespaceLengthAt(std::string_view text, size_t pos)
{
    if (pos >= text.size())
        return 0;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80)
        return (byte == ' ' || (byte >= '\t' && byte <= '\r')) ? 1 : 0;
    return nonAsciiWhitespaceLengthAt(text, pos);
}

// The text without leading and trailing whitespace.
std::string_view trimmed(std::string_view text);

// The text with every whitespace character removed, wherever it stands.
std::string withoutWhitespace(std::string_view text);
bool containsWhitespace(std::string_view text);

std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

// ---- Texts that operators type (guest names, scanner names, contact fields).
// These follow the white-space class of ECMAScript regular expressions (\s),
// which differs from the Unicode set above by U+0085 and U+FEFF.
// Code points 0-31 and 127-159.
bool isControlCodePoint(char32_t c);
// The white-space class of ECMAScript regular expressions (\s).
bool isWhiteSpace(char32_t c);

bool containsControlCharacter(std::string_view utf8);
// Surrounding white space removed.
std::string trimWhiteSpace(std::string_view utf8);
// Trimmed, and every run of white space replaced by one space.
std::string normalizeWhiteSpace(std::string_view utf8);

// At most `maxBytes` of the text, cut before a code point, never inside one.
std::string clippedUtf8(std::string_view utf8, size_t maxBytes);

int codePointCount(std::string_view utf8);
// User-perceived characters (extended grapheme clusters).
int graphemeCount(std::string_view utf8);

} // namespace kr::text
