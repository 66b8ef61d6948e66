/*
 * Checks the chain from scanned text to a membership test: whitespace is stripped, the rest is
 * hashed to hex text, and such hashes are put into a Bloom filter and looked up. Sizes, bit
 * positions and some raw filter bytes are compared with fixed values, so a change in the sizing
 * rule or bit layout shows up here even if adding and looking up still agree with each other. The
 * last test uses the parts together and measures how often absent values get through.
 */
#include "core/scan_hash.h"

#include <QTest>

#include <set>

using namespace kr;

namespace {

// The hash expected for a payload with nothing left after normalisation. The filter tests reuse
// this text as an ordinary value to add.
const QByteArray emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

// Lists the set bits in ascending order. Bit p sits in byte p / 8, counted from the lowest bit:
// position 44 is bit 4 of byte 5, which makes that byte 0x10.
std::set<int64_t> setBits(const BloomFilter &filter)
{
    std::set<int64_t> positions;
    for (int64_t p = 0; p < filter.bitCount(); ++p)
        if ((static_cast<unsigned char>(filter.bits()[qsizetype(p / 8)]) >> (p % 8)) & 1)
            positions.insert(p);
    return positions;
}

} // namespace

class TestScanHash : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void normalisation_data();
    void normalisation();
    void hashes_data();
    void hashes();
    void sizing_data();
    void sizing();
    void bitPositions_data();
    void bitPositions();
    void membership();
};

void TestScanHash::normalisation_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("only whitespace") << QByteArray(" \t\r\n\v\f ") << QByteArray("");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    QTest::newRow("plain blanks") << QByteArray("KR 1 22") << QByteArray("KR122");
    QTest::newRow("blanks and breaks inside") << QByteArray("  KR-1 22\t33\r\n44  ") << QByteArray("KR-1223344");
    // These separators take two or three bytes each in UTF-8, so a check that looks at single
    // bytes for ASCII blanks would miss them.
    QTest::newRow("unicode spaces") << QByteArray("A\u00a0B\u2007C\u2028D\u205fE\u3000F\u1680G\u0085H\u202fI\u2029J")
                                    << QByteArray("ABCDEFGHIJ");
    // The zero-width space and the control character 0x1d do not count as whitespace here. The
    // literal is split after \x1d because the hex escape would otherwise take in the digits that
    // follow.
    QTest::newRow("other characters stay")
        << QByteArray("caf\u00e9\u200b\x1d" "01") << QByteArray("caf\u00e9\u200b\x1d" "01");
    QTest::newRow("long payload with breaks")
        << QByteArray("KR1.eyJ0IjoiYjNmMWM5ZTAtNGQ4YS00ZjJi\r\nLWE3YzMtOWQ2ZTFmMDgyYTRkIn0 \u2003"
                      "LWE3YzMtOWQ2ZTFmMDgyYTRkIn0LWE3YzMtOWQ2ZTFmMDgyYTRkIn0\n")
        << QByteArray("KR1.eyJ0IjoiYjNmMWM5ZTAtNGQ4YS00ZjJiLWE3YzMtOWQ2ZTFmMDgyYTRkIn0"
                      "LWE3YzMtOWQ2ZTFmMDgyYTRkIn0LWE3YzMtOWQ2ZTFmMDgyYTRkIn0");
    QTest::newRow("json payload") << QByteArray("{\"t\": \"abc\",\n \"v\": 1}") << QByteArray("{\"t\":\"abc\",\"v\":1}");
}

void TestScanHash::normalisation()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes(normalizeScanPayload(text.toStdString())), expected);
}

void TestScanHash::hashes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    // Blank input is no error; it hashes like an empty payload.
    QTest::newRow("whitespace only") << QByteArray(" \n\u3000") << emptyHash;
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Must equal the row above, which shows that whitespace is removed before hashing and not
    // after.
    QTest::newRow("abc split") << QByteArray(" a\tb\r\nc ")
                               << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("canonical kvr") << QByteArray("31K7M9QRST2V")
                                   << QByteArray("afcb8370ae6afaa97d90ac53ab8e21e47359196878a023a67f7b7e64149c7319");
    QTest::newRow("kvr with blanks") << QByteArray("31K7 M9QR\u00a0ST2V\n")
                                     << QByteArray("afcb8370ae6afaa97d90ac53ab8e21e47359196878a023a67f7b7e64149c7319");
}

void TestScanHash::hashes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes(scanPayloadHash(text.toStdString())), expected);
}

void TestScanHash::sizing_data()
{
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("bits");
    QTest::addColumn<int>("hashes");
    // Zero and negative counts are accepted and give the smallest filter, 256 bits with 10 hashes.
    QTest::newRow("none") << qint64(0) << qint64(256) << 10;
    QTest::newRow("negative") << qint64(-4) << qint64(256) << 10;
    QTest::newRow("one") << qint64(1) << qint64(256) << 10;
    // The sizes fit the usual formula for 1 % false positives, about 9.585 bits per value. 26
    // values need 249.2 bits and are raised to the minimum of 256; 27 need 258.8, rounded up to
    // 259.
    QTest::newRow("26") << qint64(26) << qint64(256) << 7;
    QTest::newRow("27") << qint64(27) << qint64(259) << 7;
    // The hash count follows bits / values * ln 2, rounded: 9586 / 1000 * 0.693 is 6.64, so 7.
    QTest::newRow("1000") << qint64(1000) << qint64(9586) << 7;
    QTest::newRow("208657") << qint64(208657) << qint64(1999990) << 7;
    QTest::newRow("208658") << qint64(208658) << qint64(2000000) << 7;
    // The size stops at 2000000 bits, so more values mean fewer hashes: 2000000 / 300000 * 0.693
    // is 4.62, giving 5. For a million values the formula gives 1.39, but the count is held at 3.
    QTest::newRow("300000") << qint64(300000) << qint64(2000000) << 5;
    QTest::newRow("1000000") << qint64(1000000) << qint64(2000000) << 3;
}

void TestScanHash::sizing()
{
    QFETCH(qint64, expected);
    QFETCH(qint64, bits);
    QFETCH(int, hashes);
    const BloomFilter filter = BloomFilter::sized(expected);
    QCOMPARE(filter.bitCount(), bits);
    QCOMPARE(filter.hashCount(), hashes);
    // Bits are stored in whole bytes, rounded up: 259 bits take 33 bytes.
    QCOMPARE(qint64(filter.bits().size()), (bits + 7) / 8);
    QVERIFY(setBits(filter).empty());
}

// Positions worked out by hand from the digest halves (big-endian, signed,
// negatives mirrored, remainder taken non-negative).
void TestScanHash::bitPositions_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("expected");
    // In ascending order, as setBits delivers them, not in the order the hashes produce them.
    QTest::addColumn<QList<qint64>>("positions");
    QTest::addColumn<QByteArray>("bitsHex"); // empty: not checked
    QTest::newRow("second half negative, 256 bits")
        << QByteArray("afcb8370ae6afaa97d90ac53ab8e21e47359196878a023a67f7b7e64149c7319") << qint64(1)
        << QList<qint64>{44, 49, 77, 86, 151, 165, 184, 193, 198, 226}
        << QByteArray("0000000000100200002040000000000000008000200000014200000004000000");
    QTest::newRow("both halves negative, 256 bits")
        << emptyHash << qint64(1) << QList<qint64>{7, 20, 42, 55, 77, 90, 104, 139, 174, 241}
        << QByteArray("8000100000048000002000040001000000080000004000000000000000000200");
    // The value need not be a hash; the filter takes any text.
    QTest::newRow("both halves positive, 9586 bits")
        << QByteArray("hello") << qint64(1000) << QList<qint64>{1344, 1918, 4154, 5884, 6964, 8694, 9398}
        << QByteArray();
    QTest::newRow("both halves negative, 9586 bits")
        << emptyHash << qint64(1000) << QList<qint64>{639, 845, 5415, 7105, 7820, 8026, 9510} << QByteArray();
    QTest::newRow("largest filter")
        << QByteArray("afcb8370ae6afaa97d90ac53ab8e21e47359196878a023a67f7b7e64149c7319") << qint64(300000)
        << QList<qint64>{29782, 522945, 1163206, 1342520, 1656369} << QByteArray();
    QTest::newRow("just below the cap")
        << emptyHash << qint64(208657) << QList<qint64>{117417, 164352, 289783, 1052145, 1584776, 1631711, 1757142}
        << QByteArray();
}

void TestScanHash::bitPositions()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, expected);
    QFETCH(QList<qint64>, positions);
    QFETCH(QByteArray, bitsHex);
    BloomFilter filter = BloomFilter::sized(expected);
    filter.add(value.toStdString());
    const std::set<int64_t> set = setBits(filter);
    // The filter was empty before the single add, so the set bits are exactly this value's
    // positions, one for each hash: ten at 256 bits, seven at 9586, five at the largest size.
    QCOMPARE(QList<qint64>(set.begin(), set.end()), positions);
    // Pins the stored bytes directly, without going through the bit order that setBits assumes.
    if (!bitsHex.isEmpty())
        QCOMPARE(filter.bits().toHex(), bitsHex);
    QVERIFY(filter.mightContain(value.toStdString()));
}

void TestScanHash::membership()
{
    // With no bits set, a lookup must fail for every value.
    const BloomFilter empty = BloomFilter::sized(0);
    for (int i = 0; i < 200; ++i)
        QVERIFY(!empty.mightContain(scanPayloadHash("ticket-" + std::to_string(i))));

    BloomFilter filter = BloomFilter::sized(1000);
    for (int i = 0; i < 1000; ++i)
        filter.add(scanPayloadHash("ticket-" + std::to_string(i)));
    // A Bloom filter may report a value it never saw but must not miss one that was added, so a
    // single failure here is an error.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(filter.mightContain(scanPayloadHash("ticket-" + std::to_string(i))));

    // Sized for what it holds, the filter lets about 1 % of absent values through.
    int falsePositives = 0;
    for (int i = 0; i < 20000; ++i)
        falsePositives += filter.mightContain(scanPayloadHash("absent-" + std::to_string(i))) ? 1 : 0;
    // At 1 %, 20000 lookups should give about 200 hits. The wide bounds allow for chance, while
    // the lower one catches a filter far larger than intended. The inputs are fixed, so the count
    // repeats from run to run, and it is printed on failure.
    QVERIFY2(falsePositives > 50 && falsePositives < 400, QByteArray::number(falsePositives));
}

QTEST_GUILESS_MAIN(TestScanHash)
#include "tst_scan_hash.moc"
