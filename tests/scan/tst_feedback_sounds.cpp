// The bundled sounds through the real audio stack: the tones are short mono
// 16-bit PCM, and every sound, the spoken welcome included, is heard at the
// output when the feedback player plays it. A private null sink stands in
// for the speakers.

#include "scan/scanner_feedback.h"
#include "platform/qt_audio_playback.h"
#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/null_audio_sink.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace kr;

namespace {

// The fields of a WAVE header that the tone test compares. Zero means "not found": a file without
// a fmt chunk keeps encoding 0 and so fails the comparison with 1, with no separate error flag
// needed.
struct WaveFormat {
    quint16 encoding = 0;
    quint16 channels = 0;
    quint32 sampleRate = 0;
    quint16 bitsPerSample = 0;
    quint32 dataBytes = 0;
};

// Walks the RIFF chunks; a missing fmt or data chunk leaves its fields zero.
WaveFormat readWaveFormat(const QByteArray &file)
{
    WaveFormat format;
    // The RIFF header is 12 bytes: the tag, a size that is not looked at here, and the form type
    // at offset 8. Any other file comes back with all fields zero.
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        return format;
    qsizetype at = 12;
    while (at + 8 <= file.size()) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
        const char *body = file.constData() + at + 8;
        // A plain fmt body has 16 bytes and the last field read here ends exactly there (offset 14
        // plus 2). Both the declared size and the bytes really present are checked, so a truncated
        // file is not read past its end.
        if (id == "fmt " && size >= 16 && at + 8 + 16 <= file.size()) {
            format.encoding = qFromLittleEndian<quint16>(body);
            format.channels = qFromLittleEndian<quint16>(body + 2);
            format.sampleRate = qFromLittleEndian<quint32>(body + 4);
            format.bitsPerSample = qFromLittleEndian<quint16>(body + 14);
        } else if (id == "data") {
            format.dataBytes = size;
        }
        // Chunk bodies are padded to an even length and the padding is not counted in the size: a
        // size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size % 2);
    }
    return format;
}

} // namespace

// The null sink is made once and shared by the whole run. The tone test reads the assets as files;
// the listening test starts a new recording on the sink for each row.
class TestFeedbackSounds : public QObject {
    Q_OBJECT

    std::unique_ptr<test::NullAudioSink> _sink;

private Q_SLOTS:
    void initTestCase()
    {
        // Before anything asks Qt Multimedia for its devices.
        _sink = std::make_unique<test::NullAudioSink>();
        // Qt learns of the server's sink a moment after it connects.
        QVERIFY(test::spinFor([] { return !QMediaDevices::audioOutputs().isEmpty(); }, std::chrono::seconds(5)));
    }

    void cleanupTestCase() { _sink.reset(); }

    void tonesAreShortMonoPcm_data()
    {
        QTest::addColumn<QString>("asset");
        for (const auto kind : {ScannerFeedbackKind::success, ScannerFeedbackKind::warning, ScannerFeedbackKind::error})
            QTest::newRow(std::string(scannerFeedbackKindName(kind)).c_str())
                << QString::fromUtf8(scannerToneAsset(kind));
    }

    void tonesAreShortMonoPcm()
    {
        QFETCH(QString, asset);
        QFile file(QStringLiteral(":/assets/") + asset);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(asset));
        const WaveFormat format = readWaveFormat(file.readAll());
        QCOMPARE(format.encoding, quint16(1));
        QCOMPARE(format.channels, quint16(1));
        QCOMPARE(format.bitsPerSample, quint16(16));
        QVERIFY(format.sampleRate >= 8000);
        // Mono and 16 bits were compared above, so a second takes 2 * sampleRate bytes: at 8000
        // Hz, 3200 bytes last 0.2 s. The check on the rate also rules out a division by zero.
        const double seconds = format.dataBytes / (2.0 * format.sampleRate);
        QVERIFY2(seconds > 0.05 && seconds < 0.5, qPrintable(QString::number(seconds)));
    }

    void everySoundIsHeard_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("welcome");
        QTest::newRow("success") << int(ScanStatus::accepted) << false;
        QTest::newRow("warning") << int(ScanStatus::alreadyCheckedIn) << false;
        QTest::newRow("error") << int(ScanStatus::wrongEvent) << false;
        // The status 0 is a filler: with `welcome` set the test calls playWelcome() and does not
        // use it.
        QTest::newRow("welcome") << 0 << true;
    }

    void everySoundIsHeard()
    {
        QFETCH(int, status);
        QFETCH(bool, welcome);
        test::CrashReportSink reports;
        QtAudioPlayback audio;
        NoHapticFeedback haptics;
        AssetScannerFeedbackPlayer player(audio, haptics);

        // Recording must start before the sound, or a short tone could be over before the sink
        // listens. The play task ending does not prove that anything was heard, so the peak is
        // polled for up to 3 s of real time.
        _sink->startRecording();
        test::await(welcome ? player.playWelcome() : player.playScanFeedback(ScanStatus(status)));
        const bool heard = test::spinFor([&] { return _sink->recordedPeak() > 0.1; }, std::chrono::seconds(3));
        test::await(player.dispose());

        QVERIFY2(heard, qPrintable(QString::number(_sink->recordedPeak())));
        QVERIFY(reports.errors().empty());
    }
};

QTEST_MAIN(TestFeedbackSounds)
#include "tst_feedback_sounds.moc"
