/*
 * Checks how parseKvr reads ticket codes from typed or scanned text and which status it gives when
 * it can't. The parsing test runs once per table row, comparing the status first and the code and
 * kind only when a ticket id came back. A further test joins the parser to scanPayloadHash,
 * because tickets are matched by the hash of their canonical code. The tests share no state.
 */
#include "core/kvr.h"
#include "core/scan_hash.h"

#include <QTest>

using namespace kr;

// QVariant must know the enum before a test table can hold it as a column. The macro has to stand
// at global scope, hence the qualified name.
Q_DECLARE_METATYPE(kr::KvrParseStatus)

class TestKvr : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parsing_data();
    void parsing();
    void aliasedCodeMatchesCanonicalTicket();
    void kindLabels_data();
    void kindLabels();
};

void TestKvr::parsing_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<KvrParseStatus>("status");
    QTest::addColumn<QByteArray>("code"); // set only for ok
    QTest::addColumn<int>("kind");

    const auto ok = KvrParseStatus::ok;
    const auto notKvr = KvrParseStatus::notKvr;
    const auto badCheck = KvrParseStatus::badCheckSymbol;
    const auto version = KvrParseStatus::unsupportedVersion;
    // The first symbol is the kind as a base 32 digit, so "3" gives 3 and "z" gives 31. The second
    // is the version, and 1 is the one accepted here.
    QTest::newRow("canonical") << QByteArray("31K7M9QRST2V") << ok << QByteArray("31K7M9QRST2V") << 3;
    QTest::newRow("lower case with hyphens") << QByteArray("31k7-m9qr-st2v") << ok << QByteArray("31K7M9QRST2V") << 3;
    QTest::newRow("padded and spaced") << QByteArray(" \t31K7 M9QR\u00a0ST2V\r\n") << ok
                                       << QByteArray("31K7M9QRST2V") << 3;
    QTest::newRow("I L O aliases") << QByteArray("3IK7-M9QR-STOV") << ok << QByteArray("31K7M9QRST0V") << 3;
    QTest::newRow("lower l alias") << QByteArray("3lk7m9qrst2v") << ok << QByteArray("31K7M9QRST2V") << 3;
    QTest::newRow("check symbol beyond base32") << QByteArray("31K7-M9QR-ST2V-=") << ok
                                                << QByteArray("31K7M9QRST2V") << 3;
    // The check symbol is the code as a base 32 number modulo 37. Here the leading "21" leaves 26
    // and the trailing "63" is 195, which leaves 10; together 36, written U.
    QTest::newRow("check symbol U in lower case") << QByteArray("210000000063u") << ok
                                                  << QByteArray("210000000063") << 2;
    QTest::newRow("check symbol star") << QByteArray("210000000006*") << ok << QByteArray("210000000006") << 2;
    QTest::newRow("check symbol zero") << QByteArray("2100000000640") << ok << QByteArray("210000000064") << 2;
    // The right symbol is the digit 0, yet the letter O fails: aliases hold for the twelve code
    // symbols, not for the check symbol.
    QTest::newRow("aliased check symbol") << QByteArray("210000000064O") << badCheck << QByteArray() << 0;
    QTest::newRow("check on aliased code") << QByteArray("3IK7M9QRST2V=") << ok << QByteArray("31K7M9QRST2V") << 3;
    QTest::newRow("wrong check symbol") << QByteArray("31K7M9QRST2V*") << badCheck << QByteArray() << 0;
    // The accented letter is two bytes in UTF-8 but counts as one symbol; counted in bytes, the
    // text would be fourteen long and give notKvr.
    QTest::newRow("non-ascii check symbol") << QByteArray("31K7M9QRST2V\u00e9") << badCheck << QByteArray() << 0;
    QTest::newRow("version 2") << QByteArray("32K7M9QRST2V") << version << QByteArray() << 0;
    QTest::newRow("version before check") << QByteArray("32K7M9QRST2V!") << version << QByteArray() << 0;
    QTest::newRow("U among twelve") << QByteArray("31K7M9QRSU2V") << notKvr << QByteArray() << 0;
    // Undecodable symbols are reported before a wrong version, and a wrong version before a wrong
    // check symbol.
    QTest::newRow("decoding before version") << QByteArray("32K7M9QRSU2V") << notKvr << QByteArray() << 0;
    QTest::newRow("non-ascii among twelve") << QByteArray("31K7M9QRS\u00e92V") << notKvr << QByteArray() << 0;
    QTest::newRow("eleven") << QByteArray("31K7M9QRST2") << notKvr << QByteArray() << 0;
    QTest::newRow("fourteen") << QByteArray("31K7M9QRST2V=0") << notKvr << QByteArray() << 0;
    QTest::newRow("underscores are not separators") << QByteArray("31K7_M9QR_ST2V") << notKvr << QByteArray() << 0;
    QTest::newRow("empty") << QByteArray("") << notKvr << QByteArray() << 0;
    QTest::newRow("url") << QByteArray("https://example.org/t/31K7M9QRST2V") << notKvr << QByteArray() << 0;
    QTest::newRow("kind zero") << QByteArray("01ABCDEFGHJK") << ok << QByteArray("01ABCDEFGHJK") << 0;
    QTest::newRow("kind 31 with check") << QByteArray("z100-0000-000a-f") << ok << QByteArray("Z1000000000A") << 31;
}

void TestKvr::parsing()
{
    QFETCH(QByteArray, text);
    QFETCH(KvrParseStatus, status);
    QFETCH(QByteArray, code);
    QFETCH(int, kind);
    const KvrParseResult result = parseKvr(text.toStdString());
    QCOMPARE(result.status(), status);
    QCOMPARE(result.tid().has_value(), status == KvrParseStatus::ok);
    if (result.tid()) {
        QCOMPARE(QByteArray::fromStdString(result.tid()->code()), code);
        QCOMPARE(result.tid()->kind(), kind);
    }
}

// A ticket listed under its canonical code is found from a read that uses
// aliases, lower case and separators.
void TestKvr::aliasedCodeMatchesCanonicalTicket()
{
    const std::string listed = scanPayloadHash("31K7M9QRST0V");
    const KvrParseResult read = parseKvr("3ik7-m9qr-stov");
    QVERIFY(read.tid());
    QCOMPARE(QByteArray::fromStdString(scanPayloadHash(read.tid()->code())), QByteArray::fromStdString(listed));
    // The hash doesn't normalize its input, so a lookup must hash the parsed code and not the text
    // as read.
    QVERIFY(scanPayloadHash("3ik7-m9qr-stov") != listed);
}

void TestKvr::kindLabels_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("label");
    QTest::newRow("0") << 0 << "Kind 0";
    QTest::newRow("1") << 1 << "Guest";
    QTest::newRow("2") << 2 << "Vendor";
    QTest::newRow("3") << 3 << "Staff";
    QTest::newRow("4") << 4 << "Kind 4";
    QTest::newRow("31") << 31 << "Kind 31";
}

void TestKvr::kindLabels()
{
    QFETCH(int, kind);
    QFETCH(QString, label);
    // The label depends on the kind alone, so an empty code will do.
    QCOMPARE(QString::fromStdString(KvrTid(kind, "").kindLabel()), label);
}

QTEST_GUILESS_MAIN(TestKvr)
#include "tst_kvr.moc"
