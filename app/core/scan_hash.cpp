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
constexpr int maxHashes = 10;

// Both halves of the double hashing come from one digest of the value.
template <typename Visit>
void forEachPosition(std::string_view value, int64_t bitCount, int hashCount, Visit visit)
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
    for (int i = 0; i < hashCount; ++i) {
        // Two's-complement wrap-around; the most negative value stays negative.
        int64_t x = int64_t(h1 + uint64_t(i) * h2);
        if (x < 0)
            x = int64_t(uint64_t(0) - uint64_t(x));
        int64_t position = x % bitCount;
        if (position < 0)
            position += bitCount;
        if (!visit(position))
            return;
    }
}

} // namespace

BloomFilter::BloomFilter(int64_t bitCount, int hashCount)
    : _bitCount(bitCount), _hashCount(hashCount), _bits(qsizetype((bitCount + 7) / 8), '\0')
{
}

BloomFilter BloomFilter::sized(int64_t expected)
{
    const double n = double(std::max<int64_t>(expected, 1));
    const double ln2 = std::log(2.0);
    const double bits = std::ceil(-std::log(0.01) * n / (ln2 * ln2));
    const int64_t m = std::clamp<int64_t>(int64_t(std::min(bits, double(maxBits))), minBits, maxBits);
    const double hashes = std::ceil(double(m) / n * ln2);
    const int k = int(std::clamp<double>(hashes, minHashes, maxHashes));
    return BloomFilter(m, k);
}

void BloomFilter::add(std::string_view value)
{
    char *bytes = _bits.data();
    forEachPosition(value, _bitCount, _hashCount, [&](int64_t p) {
        bytes[p / 8] = char(static_cast<unsigned char>(bytes[p / 8]) | (1u << (p % 8)));
        return true;
    });
}

bool BloomFilter::mightContain(std::string_view value) const
{
    const char *bytes = _bits.constData();
    bool all = true;
    forEachPosition(value, _bitCount, _hashCount, [&](int64_t p) {
        all = (static_cast<unsigned char>(bytes[p / 8]) >> (p % 8)) & 1u;
        return all;
    });
    return all;
}

} // namespace kr
