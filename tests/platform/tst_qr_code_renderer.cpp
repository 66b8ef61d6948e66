// QR code pictures: what is drawn reads back (ZXing) as the text it was made
// from, in black on white with the asked margin, the smallest version and
// error-correction level L.

#include "core/errors.h"
#include "platform/qr_code_renderer.h"
#include "platform/qr_frame_decoder.h"

#include <QtTest>

#include <ReadBarcode.h>

using namespace kr;

namespace {

ZXing::Result readBack(const QImage &picture)
{
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    return ZXing::ReadBarcode(
        ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                         int(grey.bytesPerLine())),
        hints);
}

bool isBlack(const QImage &picture, int x, int y)
{
    return qGray(picture.pixel(x, y)) < 64;
}

} // namespace

class TestQrCodeRenderer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsBackAsItsText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("margin");
        QTest::newRow("ticket code") << QByteArray("31K7M9QRST2V") << 220 << 10;
        QTest::newRow("digits only") << QByteArray("0123456789012345") << 220 << 10;
        QTest::newRow("long JSON text")
            << QByteArray(R"({"v":3,"sid":"6f1c2a9e-3b7d-4f10-9a55-0c1d2e3f4a5b","eid":"2d4e6f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5",)"
                          R"("host":"192.168.20.14","port":48231,"token":"Q7XK-2M9P-VT4R",)"
                          R"("fp":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
                          R"("mdid":"station-7c1e","exp":"2026-03-14T18:10:00.000Z"})")
            << 340 << 10;
        QTest::newRow("UTF-8 text") << QByteArray("Gäste · Eingang Süd — “VIP”") << 300 << 10;
        QTest::newRow("no margin, odd side") << QByteArray("KR") << 101 << 0;
    }
    void readsBackAsItsText()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, side);
        QFETCH(int, margin);
        const QImage picture = renderQrCode(text.toStdString(), side, margin);
        QCOMPARE(picture.size(), QSize(side, side));

        const ZXing::Result result = readBack(picture);
        QVERIFY(result.isValid());
        QCOMPARE(QByteArray::fromStdString(result.text()), text);
        QCOMPARE(QString::fromStdString(result.ecLevel()), QStringLiteral("L"));
        // The app's own decoder reads it too.
        QCOMPARE(decodeQrCodes(picture), std::vector<std::string>{text.toStdString()});

        // Only black and white, and the margin is white all round.
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const int grey = qGray(picture.pixel(x, y));
                QVERIFY2(grey == 0 || grey == 255, qPrintable(QStringLiteral("grey %1 at %2,%3").arg(grey).arg(x).arg(y)));
                if (x < margin || y < margin || x >= side - margin || y >= side - margin)
                    QVERIFY(grey == 255);
            }
        }
    }

    // A short text takes the smallest symbol, 21 modules; whole-pixel modules
    // that fill the room exactly start right at the margin.
    void smallestVersionInWholePixelModules()
    {
        const int margin = 10;
        const int module = 4;
        const int side = 2 * margin + 21 * module;
        const QImage picture = renderQrCode("KR-1", side, margin);
        // The finder patterns' outer corners sit on the symbol's corners.
        QVERIFY(isBlack(picture, margin, margin));
        QVERIFY(isBlack(picture, side - margin - 1, margin));
        QVERIFY(isBlack(picture, margin, side - margin - 1));
        // Each finder is seven modules wide behind a white separator module:
        // the top-right one starts at module 14 of 21.
        QVERIFY(isBlack(picture, margin + 7 * module - 1, margin));
        QVERIFY(!isBlack(picture, margin + 7 * module, margin));
        QVERIFY(!isBlack(picture, margin + 13 * module, margin));
        QVERIFY(isBlack(picture, margin + 14 * module, margin));
        QVERIFY(readBack(picture).isValid());
    }

    void longerTextsTakeLargerVersions()
    {
        const std::string text(600, 'x');
        const QImage picture = renderQrCode(text, 400, 10);
        const ZXing::Result result = readBack(picture);
        QVERIFY(result.isValid());
        QCOMPARE(result.text(), text);
    }

    void textThatDoesNotFitFails()
    {
        // Level L holds at most 2953 bytes.
        QVERIFY_THROWS_EXCEPTION(PlatformError, renderQrCode(std::string(2954, 'x'), 400, 10));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, renderQrCode("KR", 20, 10));
    }
};

QTEST_MAIN(TestQrCodeRenderer)
#include "tst_qr_code_renderer.moc"
