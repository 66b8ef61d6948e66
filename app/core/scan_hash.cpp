#include "core/scan_hash.h"

#include "core/crypto.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kr {

std::string normalizeScanPayload(std::string_view text)
{
    return text::withoutWhitespace(text);
}

std::string scanPayloadHash(std::string_view text)
{
    // Reads are normally free of blanks: hash them without a copy.
    if (!text::containsWhitespace(text))
        return crypto::sha256Hex(text);
    return crypto::sha256Hex(std::string_view(normalizeScanPayload(text)));
}

namespace {

constexpr int64_t minBits = 256;
constexpr int64_t maxBits = 2000000;
constexpr int minHashes = 3;

// x mod d without a 64-bit division, which is slow on the read path: with
// magic = ceil(2^128 / d), the remainder is the high 64 bits of the 128-bit
// fraction (magic * x mod 2^128) times d. Exact for every 64-bit x and d > 1.
unsigned __int128 remainderMagic(uint64_t d)
{
    return ~static_cast<unsigned __int128>(0) / d + 1;
}

uint64_t fastRemainder(uint64_t x, unsigned __int128 magic, uint64_t d)
{
    const unsigned __int128 fraction = magic * x;
    const unsigned __int128 low = static_cast<uint64_t>(fraction) * static_cast<unsigned __int128>(d);
    const unsigned __int128 high = (fraction >> 64) * d;
    return static_cast<uint64_t>((high + (low >> 64)) >> 64);
}

} // namespace

// The value's positions, all worked out before any bit is read so that the
// loads can overlap. Both halves of the double hashing come from one digest.
std::array<uint64_t, BloomFilter::maxHashCount> BloomFilter::positionsOf(std::string_view value) const
{
    const crypto::Sha256Digest digest = crypto::sha256Digest(value);
    const auto readBigEndian = [&](size_t offset) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v = (v << 8) | digest[offset + i];
        return v;
    };
    const uint64_t h1 = readBigEndian(0);
    const uint64_t h2 = readBigEndian(8);
    const auto m = uint64_t(_bitCount);
    std::array<uint64_t, maxHashCount> positions{};
    for (int i = 0; i < _hashCount; ++i) {
        // Two's-complement wrap-around; negatives are mirrored, except the most
        // negative value, which stays negative and takes the slow remainder.
        const auto x = int64_t(h1 + uint64_t(i) * h2);
        const uint64_t magnitude = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
        if (int64_t(magnitude) >= 0) {
            positions[size_t(i)] = fastRemainder(magnitude, _remainderMagic, m);
        } else {
            const int64_t r = int64_t(magnitude) % _bitCount;
            positions[size_t(i)] = uint64_t(r < 0 ? r + _bitCount : r);
        }
    }
    return positions;
}

BloomFilter::BloomFilter(int64_t bitCount, int hashCount)
    : _bitCount(bitCount), _hashCount(hashCount), _remainderMagic(remainderMagic(uint64_t(bitCount))),
      _bits(qsizetype((bitCount + 7) / 8), '\0')
{
}

BloomFilter BloomFilter::sized(int64_t expected)
{
    const double n = double(std::max<int64_t>(expected, 1));
    const double ln2 = std::log(2.0);
    const double bits = std::ceil(-std::log(0.01) * n / (ln2 * ln2));
    const int64_t m = std::clamp<int64_t>(int64_t(std::min(bits, double(maxBits))), minBits, maxBits);
    const double hashes = std::ceil(double(m) / n * ln2);
    const int k = int(std::clamp<double>(hashes, minHashes, maxHashCount));
    return BloomFilter(m, k);
}

void BloomFilter::add(std::string_view value)
{
    const auto positions = positionsOf(value);
    auto *bytes = reinterpret_cast<unsigned char *>(_bits.data());
    for (int i = 0; i < _hashCount; ++i) {
        const uint64_t p = positions[size_t(i)];
        bytes[p >> 3] = static_cast<unsigned char>(bytes[p >> 3] | (1u << (p & 7)));
    }
}

bool BloomFilter::mightContain(std::string_view value) const
{
    const auto positions = positionsOf(value);
    const auto *bytes = reinterpret_cast<const unsigned char *>(_bits.constData());
    for (int i = 0; i < _hashCount; ++i) {
        const uint64_t p = positions[size_t(i)];
        if (!((bytes[p >> 3] >> (p & 7)) & 1u))
            return false;
    }
    return true;
}

} // namespace kr
