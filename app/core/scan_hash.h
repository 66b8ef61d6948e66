#pragma once
// How a read code is matched against the offline ticket list: whitespace-free
// normalisation, the SHA-256 payload hash tickets are listed under, and a
// Bloom filter over those hashes that can say "certainly not listed" from
// memory.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

// The text with all whitespace removed (a code split by blanks or line breaks
// normalises like the same code written without them).
std::string normalizeScanPayload(std::string_view text);

// Lower-case hexadecimal SHA-256 of the normalised text's UTF-8 bytes.
std::string scanPayloadHash(std::string_view text);

class BloomFilter {
public:
    // An empty filter for about `expected` values at 1 % false positives:
    // 256 to 2,000,000 bits and 3 to 10 positions per value.
    static BloomFilter sized(int64_t expected);

    int64_t bitCount() const { return _bitCount; }
    int hashCount() const { return _hashCount; }
    // Bit p is bit (p mod 8), from the least significant, of byte (p div 8).
    const QByteArray &bits() const { return _bits; }

    void add(std::string_view value);
    // False: the value was certainly never added.
    bool mightContain(std::string_view value) const;

private:
    BloomFilter(int64_t bitCount, int hashCount);
    static constexpr int maxHashCount = 10;
    std::array<uint64_t, maxHashCount> positionsOf(std::string_view value) const;

    int64_t _bitCount;
    int _hashCount;
    unsigned __int128 _remainderMagic; // for positions without a division
    QByteArray _bits;
};

} // namespace kr
