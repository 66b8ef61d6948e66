// The camera reader on its real decode path: a test camera hands QR codes
// rendered by libqrencode as QVideoFrames to a real QVideoSink, and the reader
// decodes them with ZXing on the thread pool.

#include "platform/qr_frame_decoder.h"
#include "platform/qt_barcode_scanner.h"
#include "support/await.h"
#include "support/test_camera.h"

#include <QSignalSpy>
#include <QVideoSink>
#include <QtTest>

#include <memory>

using namespace kr;
using test::TestCamera;

Q_DECLARE_METATYPE(QVideoFrameFormat::PixelFormat)
Q_DECLARE_METATYPE(QImage::Format)

namespace {

struct Bed {
    explicit Bed(test::TestCameraOptions options = {})
    {
        auto owned = std::make_unique<TestCamera>(Clock::system(), options);
        camera = owned.get();
        reader = std::make_unique<QtBarcodeScanner>(std::move(owned));
        detections = std::make_unique<QSignalSpy>(reader.get(), &BarcodeScanner::detected);
    }
    // Shows `text`, sends one frame and waits for its decode to end.
    std::vector<std::vector<std::string>> read(const std::optional<std::string> &text)
    {
        camera->showCode(text);
        const int before = int(detections->count());
        if (!camera->deliverFrame())
            return {};
        test::spinFor([&] { return !reader->decoder().isBusy(); }, std::chrono::seconds(10));
        std::vector<std::vector<std::string>> found;
        for (int i = before; i < detections->count(); ++i)
            found.push_back(detections->at(i).at(0).value<std::vector<std::string>>());
        return found;
    }

    TestCamera *camera = nullptr;
    std::unique_ptr<QtBarcodeScanner> reader;
    std::unique_ptr<QSignalSpy> detections;
};

using Detections = std::vector<std::vector<std::string>>;

} // namespace

class TestQtBarcodeScanner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Odd widths give rows padded beyond the picture: the row stride must be
    // the frame's bytes-per-line, not its width.
    void decodesFramesOfCameraFormats_data()
    {
        QTest::addColumn<QVideoFrameFormat::PixelFormat>("format");
        QTest::addColumn<QSize>("size");
        using F = QVideoFrameFormat;
        const std::pair<const char *, F::PixelFormat> formats[] = {
            {"NV12", F::Format_NV12},         {"NV21", F::Format_NV21},         {"YUV420P", F::Format_YUV420P},
            {"YV12", F::Format_YV12},         {"YUYV", F::Format_YUYV},         {"UYVY", F::Format_UYVY},
            {"Y8", F::Format_Y8},             {"BGRA8888", F::Format_BGRA8888}, {"BGRX8888", F::Format_BGRX8888},
            {"RGBA8888", F::Format_RGBA8888}, {"RGBX8888", F::Format_RGBX8888},
        };
        for (const auto &[name, format] : formats) {
            QTest::addRow("%s 1280x720", name) << format << QSize(1280, 720);
            QTest::addRow("%s 641x481", name) << format << QSize(641, 481);
        }
    }
    void decodesFramesOfCameraFormats()
    {
        QFETCH(QVideoFrameFormat::PixelFormat, format);
        QFETCH(QSize, size);
        Bed bed({.frameSize = size, .pixelFormat = format});
        test::await(bed.reader->start(CameraFacing::back));
        QVERIFY(bed.reader->isRunning());
        QCOMPARE(bed.read("31K7M9QRST2V"), (Detections{{"31K7M9QRST2V"}}));
        // A picture without a code is no detection.
        QCOMPARE(bed.read(std::nullopt), Detections{});
    }

    // Frames of other layouts are read through a picture; its rows are padded
    // as well.
    void decodesPicturesOfImageFormats_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::newRow("RGB32") << QImage::Format_RGB32;
        QTest::newRow("ARGB32 premultiplied") << QImage::Format_ARGB32_Premultiplied;
        QTest::newRow("RGB888") << QImage::Format_RGB888;
        QTest::newRow("RGBX8888") << QImage::Format_RGBX8888;
        QTest::newRow("Grayscale8") << QImage::Format_Grayscale8;
        QTest::newRow("RGB16, converted") << QImage::Format_RGB16;
    }
    void decodesPicturesOfImageFormats()
    {
        QFETCH(QImage::Format, format);
        const QImage picture = test::pictureWithCode("KR-PICTURE", QSize(641, 481), 300).convertToFormat(format);
        QCOMPARE(decodeQrCodes(picture), std::vector<std::string>{"KR-PICTURE"});
        QVERIFY(decodeQrCodes(QImage()).empty());
    }

    // The page keeps its own repeat window, so the reader holds nothing back.
    void reportsEveryDetectionOfTheSameCode()
    {
        Bed bed;
        test::await(bed.reader->start(CameraFacing::back));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(bed.read("KR-SAME"), (Detections{{"KR-SAME"}}));
        QCOMPARE(bed.read("KR-OTHER"), (Detections{{"KR-OTHER"}}));
    }

    void decodesIntoTheAttachedSinkAndWithoutOne()
    {
        Bed bed;
        // No sink attached: the reader's own sink takes the frames.
        test::await(bed.reader->start(CameraFacing::back));
        QCOMPARE(bed.read("KR-OWN"), (Detections{{"KR-OWN"}}));

        // A preview's sink shows the same frames the reader decodes.
        auto preview = std::make_unique<QVideoSink>();
        bed.reader->setVideoSink(preview.get());
        QCOMPARE(bed.camera->sink(), preview.get());
        QCOMPARE(bed.read("KR-PREVIEW"), (Detections{{"KR-PREVIEW"}}));
        QVERIFY(preview->videoFrame().isValid());
        QCOMPARE(preview->videoFrame().size(), QSize(1280, 720));

        // The preview goes away while the camera runs: decoding goes on.
        preview.reset();
        QVERIFY(bed.camera->sink() != nullptr);
        QCOMPARE(bed.read("KR-AFTER"), (Detections{{"KR-AFTER"}}));
    }

    void oneFrameInFlightAndTheRestDropped()
    {
        QrFrameDecoder decoder;
        QSignalSpy decoded(&decoder, &QrFrameDecoder::decoded);
        const QVideoFrame frame = test::videoFrameFromImage(
            test::pictureWithCode("KR-BURST", QSize(1280, 720), 480), QVideoFrameFormat::Format_NV12);
        QVERIFY(decoder.submit(frame));
        for (int i = 0; i < 4; ++i)
            QVERIFY(!decoder.submit(frame));
        QCOMPARE(decoder.droppedFrames(), uint64_t(4));
        QVERIFY(decoded.wait(10000));
        QCOMPARE(decoded.count(), 1);
        QCOMPARE(decoded.at(0).at(0).value<std::vector<std::string>>(), std::vector<std::string>{"KR-BURST"});
        // Free again once the decode ended.
        QVERIFY(decoder.submit(frame));
        QVERIFY(decoded.wait(10000));
    }

    void aStopDropsTheDecodeInFlight()
    {
        Bed bed;
        test::await(bed.reader->start(CameraFacing::back));
        bed.camera->showCode("KR-LATE");
        QVERIFY(bed.camera->deliverFrame());
        QVERIFY(bed.reader->decoder().isBusy());
        test::await(bed.reader->stop());
        QVERIFY(test::spinFor([&] { return !bed.reader->decoder().isBusy(); }));
        QCoreApplication::processEvents();
        QCOMPARE(bed.detections->count(), 0);
        // Stopped: frames are not taken at all.
        QVERIFY(!bed.camera->deliverFrame());
    }

    void cameraFramesOnItsClock()
    {
        Bed bed({.frameInterval = std::chrono::milliseconds(30)});
        bed.camera->showCode("KR-STREAM");
        test::await(bed.reader->start(CameraFacing::back));
        QVERIFY(bed.detections->wait(10000));
        QCOMPARE(bed.detections->at(0).at(0).value<std::vector<std::string>>(),
                 std::vector<std::string>{"KR-STREAM"});
        test::await(bed.reader->stop());
        const int delivered = bed.camera->deliveredFrames();
        QTest::qWait(100);
        QCOMPARE(bed.camera->deliveredFrames(), delivered);
    }

    void startFailuresAndBreakdowns()
    {
        Bed bed;
        QSignalSpy changes(bed.reader.get(), &BarcodeScanner::stateChanged);
        bed.camera->failNextStart("Camera busy");
        QVERIFY_THROWS_EXCEPTION(PlatformError, test::await(bed.reader->start(CameraFacing::back)));
        QVERIFY(!bed.reader->isRunning());
        QVERIFY(bed.reader->error().has_value());
        QVERIFY(changes.count() > 0);

        // A good start clears the error; a camera that breaks down sets it again.
        test::await(bed.reader->start(CameraFacing::back));
        QVERIFY(bed.reader->isRunning());
        QVERIFY(!bed.reader->error());
        bed.camera->breakDown(QStringLiteral("Camera unplugged"));
        QVERIFY(!bed.reader->isRunning());
        QCOMPARE(bed.reader->error()->message(), std::string("Camera unplugged"));

        bed.camera->setAvailable(false);
        QVERIFY(!bed.reader->isAvailable());
        try {
            test::await(bed.reader->start(CameraFacing::back));
            QFAIL("started without a camera");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), std::string("no_camera"));
        }
    }

    void torchSwitchAndDispose()
    {
        Bed bed;
        // Not running: no torch, and a switch only turns the facing.
        test::await(bed.reader->toggleTorch());
        QVERIFY(!bed.reader->isTorchOn());
        test::await(bed.reader->switchCamera());
        QCOMPARE(bed.reader->facing(), CameraFacing::front);
        QVERIFY(bed.camera->operations().empty());

        test::await(bed.reader->start(CameraFacing::back));
        test::await(bed.reader->toggleTorch());
        QVERIFY(bed.reader->isTorchOn());
        QVERIFY(bed.camera->torchOn());
        // Switching a running reader restarts it on the other camera, torch off.
        test::await(bed.reader->switchCamera());
        QCOMPARE(bed.reader->facing(), CameraFacing::front);
        QVERIFY(bed.reader->isRunning());
        QVERIFY(!bed.reader->isTorchOn());
        QCOMPARE(bed.camera->operations(), (std::vector<std::string>{"start back", "stop", "start front"}));
        QCOMPARE(bed.read("KR-FRONT"), (Detections{{"KR-FRONT"}}));

        test::await(bed.reader->dispose());
        QVERIFY(!bed.reader->isRunning());
        QVERIFY(!bed.camera->isRunning());
        QVERIFY_THROWS_EXCEPTION(StateError, test::await(bed.reader->start(CameraFacing::back)));
    }

    void withoutTorchNothingHappens()
    {
        Bed bed({.hasTorch = false});
        test::await(bed.reader->start(CameraFacing::back));
        QSignalSpy changes(bed.reader.get(), &BarcodeScanner::stateChanged);
        test::await(bed.reader->toggleTorch());
        QVERIFY(!bed.reader->isTorchOn());
        QCOMPARE(changes.count(), 0);
    }
};

QTEST_MAIN(TestQtBarcodeScanner)
#include "tst_qt_barcode_scanner.moc"
