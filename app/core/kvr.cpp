#include "core/kvr.h"

#include "core/text.h"

#include <array>

namespace kr {
namespace {

constexpr std::string_view symbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view checkSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ*~$=U";
constexpr size_t codeLength = 12;
constexpr int formatVersion = 1;

constexpr int8_t invalid = -1;
constexpr int8_t separator = -2;

// Per ASCII byte: its symbol value in either case ("I" and "L" read as 1, "O"
// as 0), a separator (ASCII whitespace or "-"), or invalid.
constexpr std::array<int8_t, 128> byteClass = [] {
    std::array<int8_t, 128> table{};
    table.fill(invalid);
    for (size_t i = 0; i < symbols.size(); ++i) {
        table[size_t(symbols[i])] = int8_t(i);
        if (symbols[i] >= 'A')
            table[size_t(symbols[i] - 'A' + 'a')] = int8_t(i);
    }
    for (const char alias : {'I', 'L', 'i', 'l'})
        table[size_t(alias)] = 1;
    table['O'] = 0;
    table['o'] = 0;
    for (const char blank : {' ', '\t', '\n', '\v', '\f', '\r', '-'})
        table[size_t(blank)] = separator;
    return table;
}();

constexpr char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

} // namespace

std::string KvrTid::kindLabel() const
{
    switch (_kind) {
    case 1:
        return "Guest";
    case 2:
        return "Vendor";
    case 3:
        return "Staff";
    default:
        return "Kind " + std::to_string(_kind);
    }
}

KvrParseResult parseKvr(std::string_view text)
{
    // One pass over the text, separators dropped. Any character among the
    // first twelve that is no symbol, or a fourteenth character, makes the
    // text no KVR code whatever else it holds, so both end the pass at once.
    std::array<int, codeLength> values{};
    size_t count = 0;
    char checkChar = 0;
    const auto take = [&](int8_t value, char raw) {
        if (count < codeLength) {
            if (value < 0)
                return false;
            values[count++] = value;
            return true;
        }
        if (count == codeLength) {
            checkChar = raw; // compared as written (upper-cased), aliases do not apply
            ++count;
            return true;
        }
        return false;
    };
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            const int8_t value = byteClass[byte];
            if (value != separator && !take(value, upper(char(byte))))
                return KvrParseResult(KvrParseStatus::notKvr);
            continue;
        }
        if (const size_t n = text::nonAsciiWhitespaceLengthAt(text, i)) {
            i += n;
            continue;
        }
        // Another non-ASCII character: one character that matches no symbol.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
        if (!take(invalid, char(0x80)))
            return KvrParseResult(KvrParseStatus::notKvr);
    }
    if (count != codeLength && count != codeLength + 1)
        return KvrParseResult(KvrParseStatus::notKvr);
    if (values[1] != formatVersion)
        return KvrParseResult(KvrParseStatus::unsupportedVersion);

    if (count == codeLength + 1) {
        int check = 0;
        for (const int value : values)
            check = (check * 32 + value) % 37;
        if (checkChar != checkSymbols[size_t(check)])
            return KvrParseResult(KvrParseStatus::badCheckSymbol);
    }

    std::string code(codeLength, '0');
    for (size_t i = 0; i < codeLength; ++i)
        code[i] = symbols[size_t(values[i])];
    return KvrParseResult(KvrTid(values[0], std::move(code)));
}

} // namespace kr
