// The thin platform services: directories, package information, audio and
// the camera reader on a machine without speakers or camera.

#include "platform/package_info.h"
#include "platform/platform_directories.h"
#include "platform/qt_audio_playback.h"
#include "platform/qt_barcode_scanner.h"
#include "support/await.h"
#include "support/temp_app_dir.h"

#include <QDir>
#include <QFile>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtEndian>
#include <QtTest>

using namespace kr;

namespace {

// A short mono 16-bit PCM WAV tone.
QByteArray wavTone()
{
    const quint32 sampleRate = 8000;
    const quint32 samples = 800;
    QByteArray pcm(samples * 2, '\0');
    for (quint32 i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(static_cast<qint16>((i / 8) % 2 ? 8000 : -8000), pcm.data() + i * 2);
    QByteArray wav;
    const auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    const auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    u32(36 + pcm.size());
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(sampleRate);
    u32(sampleRate * 2);
    u16(2);
    u16(16);
    wav.append("data");
    u32(pcm.size());
    wav.append(pcm);
    return wav;
}

} // namespace

class TestPlatformServices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void applicationSupportDirectoryIsCreatedOnDemand()
    {
        test::TempAppDir temp;
        const QString nested = temp.filePath(QStringLiteral("a/b/Korimbet Raruze"));
        QtPlatformDirectories explicitDirectories(nested);
        QVERIFY(!QDir(nested).exists());
        QCOMPARE(explicitDirectories.applicationSupportDirectory(), nested);
        QVERIFY(QDir(nested).exists());

        QtPlatformDirectories platform;
        const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir(location).removeRecursively();
        QCOMPARE(platform.applicationSupportDirectory(), location);
        QVERIFY(QDir(location).exists());
        QDir(location).removeRecursively();
    }

    void applicationSupportDirectoryThatCannotExistFails()
    {
        test::TempAppDir temp;
        QFile blocker(temp.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QtPlatformDirectories directories(temp.filePath(QStringLiteral("file/support")));
        QVERIFY_THROWS_EXCEPTION(PlatformError, directories.applicationSupportDirectory());
    }

    void packageInfoComesFromTheBuild()
    {
        BuildPackageInfo info;
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                     .match(QString::fromStdString(info.version())).hasMatch(),
                 info.version().c_str());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+$"))
                     .match(QString::fromStdString(info.buildNumber())).hasMatch(),
                 info.buildNumber().c_str());
    }

    void audioAssetPlaysAndStopsWhateverTheOutput()
    {
        test::TempAppDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("audio")));
        QFile tone(root.filePath(QStringLiteral("audio/scan_success.wav")));
        QVERIFY(tone.open(QIODevice::WriteOnly));
        tone.write(wavTone());
        tone.close();

        QtAudioPlayback playback(root.path());
        auto clip = test::await(playback.load("audio/scan_success.wav"));
        QVERIFY(clip);
        clip->play();
        clip->play();
        QTest::qWait(50);
        clip->stop();
        clip.reset();
    }

    void missingAudioAssetFails()
    {
        test::TempAppDir root;
        QtAudioPlayback playback(root.path());
        QVERIFY_THROWS_EXCEPTION(PlatformError, test::await(playback.load("audio/welcome.mp3")));
    }

    void brokenToneFails_data()
    {
        QTest::addColumn<QByteArray>("file");
        const QByteArray tone = wavTone();
        QTest::newRow("not RIFF") << QByteArray("ID3\x04 not a wave file at all");
        QTest::newRow("data cut short") << tone.left(tone.size() - 10);
        QByteArray compressed = tone;
        compressed[20] = 2; // ADPCM
        QTest::newRow("compressed") << compressed;
        QTest::newRow("no data chunk") << tone.left(36);
    }

    // Each fails at load, not silently at the first scan.
    void brokenToneFails()
    {
        QFETCH(QByteArray, file);
        test::TempAppDir root;
        QFile tone(root.filePath(QStringLiteral("tone.wav")));
        QVERIFY(tone.open(QIODevice::WriteOnly));
        tone.write(file);
        tone.close();
        QtAudioPlayback playback(root.path());
        QVERIFY_THROWS_EXCEPTION(PlatformError, test::await(playback.load("tone.wav")));
    }

    void cameraReaderWithoutCameraFailsCleanly()
    {
        if (!QMediaDevices::videoInputs().isEmpty())
            QSKIP("this machine has a camera");
        QtBarcodeScanner scanner;
        QSignalSpy changes(&scanner, &BarcodeScanner::stateChanged);
        QVERIFY(!scanner.isAvailable());
        try {
            test::await(scanner.start(CameraFacing::back));
            QFAIL("the start succeeded without a camera");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), std::string("no_camera"));
        }
        QVERIFY(!scanner.isRunning());
        QVERIFY(scanner.error().has_value());
        QVERIFY(changes.count() > 0);
        test::await(scanner.toggleTorch());
        QVERIFY(!scanner.isTorchOn());
        test::await(scanner.stop());
        QVERIFY(!scanner.isRunning());
    }
};

QTEST_MAIN(TestPlatformServices)
#include "tst_platform_services.moc"
