#include "core/kvr.h"

#include "core/text.h"

#include <array>

namespace kr {
namespace {

constexpr std::string_view symbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view checkSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ*~$=U";
constexpr size_t codeLength = 12;
constexpr int formatVersion = 1;

// Symbol values by upper-case ASCII character; -1 for characters outside the
// alphabet. "I" and "L" read as 1, "O" as 0.
constexpr std::array<int8_t, 128> valueTable = [] {
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (size_t i = 0; i < symbols.size(); ++i)
        table[size_t(symbols[i])] = int8_t(i);
    table['I'] = 1;
    table['L'] = 1;
    table['O'] = 0;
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
    // Collect the characters left after dropping whitespace and hyphens. A
    // non-ASCII character counts as one character and is kept as 0x80, which
    // matches no symbol.
    std::array<char, codeLength + 1> chars{};
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        if (const size_t n = text::whitespaceLengthAt(text, i)) {
            i += n;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        ++i;
        if (byte == '-')
            continue;
        if (byte >= 0x80) {
            // Skip the continuation bytes of this character.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
                ++i;
        }
        if (count == chars.size())
            return KvrParseResult(KvrParseStatus::notKvr);
        chars[count++] = byte >= 0x80 ? char(0x80) : upper(char(byte));
    }
    if (count != codeLength && count != codeLength + 1)
        return KvrParseResult(KvrParseStatus::notKvr);

    std::array<int, codeLength> values{};
    for (size_t i = 0; i < codeLength; ++i) {
        const auto c = static_cast<unsigned char>(chars[i]);
        const int value = c < valueTable.size() ? valueTable[c] : -1;
        if (value < 0)
            return KvrParseResult(KvrParseStatus::notKvr);
        values[i] = value;
    }
    if (values[1] != formatVersion)
        return KvrParseResult(KvrParseStatus::unsupportedVersion);

    if (count == codeLength + 1) {
        int check = 0;
        for (const int value : values)
            check = (check * 32 + value) % 37;
        if (chars[codeLength] != checkSymbols[size_t(check)])
            return KvrParseResult(KvrParseStatus::badCheckSymbol);
    }

    std::string code(codeLength, '0');
    for (size_t i = 0; i < codeLength; ++i)
        code[i] = symbols[size_t(values[i])];
    return KvrParseResult(KvrTid(values[0], std::move(code)));
}

} // namespace kr
