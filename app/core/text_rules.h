#pragma once
// Character rules shared by the texts operators type (guest names, scanner
// names, contact fields): control characters, white space, lengths.

#include <string>
#include <string_view>

namespace kr::text {

// Code points 0-31 and 127-159.
bool isControlCodePoint(char32_t c);
// The white-space class of ECMAScript regular expressions (\s).
bool isWhiteSpace(char32_t c);

bool containsControlCharacter(std::string_view utf8);
// Surrounding white space removed.
std::string trimWhiteSpace(std::string_view utf8);
// Trimmed, and every run of white space replaced by one space.
std::string normalizeWhiteSpace(std::string_view utf8);

int codePointCount(std::string_view utf8);
// User-perceived characters (extended grapheme clusters).
int graphemeCount(std::string_view utf8);

} // namespace kr::text
