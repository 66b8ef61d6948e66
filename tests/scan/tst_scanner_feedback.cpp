// Scan feedback over the recording audio and haptic doubles: the tone and
// pulse of every verdict, tones one after another, failures reported once,
// and a disposed player that stays silent.

#include "core/async.h"
#include "scan/scanner_feedback.h"
#include "platform/recording_audio_playback.h"
#include "platform/recording_haptic_feedback.h"
#include "support/await.h"
#include "support/crash_report_sink.h"

#include <QtTest>

#include <algorithm>

using namespace kr;

namespace {

const QString success = QStringLiteral("audio/scan_success.wav");
const QString warning = QStringLiteral("audio/scan_warning.wav");
const QString error = QStringLiteral("audio/scan_error.wav");
const QString welcome = QStringLiteral("audio/welcome.mp3");

// Turns the doubles' logs into QStringList so that QCOMPARE can point at the first entry that
// differs.
QStringList listOf(const std::vector<std::string> &lines)
{
    QStringList list;
    for (const auto &line : lines)
        list << QString::fromStdString(line);
    return list;
}

// For checks where the order of events is not part of the contract, as on disposal.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Operation and feedback kind of every handled report, "operation kind".
QStringList reportsOf(const test::CrashReportSink &sink)
{
    QStringList reports;
    for (const auto &event : sink.errors()) {
        QString line = QString::fromStdString(event.at("tags").at("operation").get<std::string>());
        const Json &context = event.at("contexts").at("operation_failure");
        // Only reports about a verdict's feedback carry a kind. Those for the selection tick and
        // the welcome come out as the operation name alone.
        if (context.contains("feedback"))
            line += QLatin1Char(' ') + QString::fromStdString(context.at("feedback").at("kind").get<std::string>());
        reports << line;
    }
    return reports;
}

enum class Loads { done, held };

// A player over the doubles. With its loads done, the three tone pools have
// been loaded and those loads forgotten; held, the first load is still running.
struct Bench {
    // The doubles are declared before the player that works on them, so they are destroyed after
    // it.
    RecordingAudioPlayback audio;
    RecordingHapticFeedback haptics;
    std::unique_ptr<AssetScannerFeedbackPlayer> player;

    // Failing assets and the hold are set up before the player is made, because making it starts
    // loading the tone pools. Set later, they would miss those loads.
    explicit Bench(Loads loads = Loads::done, QStringList failingAssets = {})
    {
        for (const auto &asset : failingAssets)
            audio.failLoading(asset.toStdString());
        if (loads == Loads::held)
            audio.holdLoads();
        player = std::make_unique<AssetScannerFeedbackPlayer>(audio, haptics);
        if (loads == Loads::done)
            audio.clearEvents();
    }
    // Waits for the disposal so that nothing still runs on the doubles when they go. Tests that
    // dispose the player themselves rely on dispose() being repeatable.
    ~Bench() { test::await(player->dispose()); }
    QStringList audioEvents() const { return listOf(audio.events()); }
    QStringList pulses() const { return listOf(haptics.pulses()); }
};

// A tone whose start and stop each take a turn of the event loop, as a real
// player may. Logs "start success", "started success", "stop success", ...
class SlowPool final : public ScannerTonePool {
public:
    // The log is shared and not owned, since running starts and stops append to it as well as the
    // pool.
    SlowPool(QString name, std::shared_ptr<QStringList> log) : _name(std::move(name)), _log(std::move(log)) {}

    QCoro::Task<StopFunction> start() override
    {
        // Copied before the first suspension, so the rest of the coroutine does not touch the
        // pool's members.
        const auto name = _name;
        const auto log = _log;
        log->append("start " + name);
        // Even a sleep of 0 ms gives the event loop a turn. A play that did not wait for the one
        // before could slip in here and would show up in the log.
        co_await sleepFor(Clock::system(), std::chrono::milliseconds(0));
        log->append("started " + name);
        // The lambda is no coroutine itself; it hands copies to stopSlowly(). The stop function
        // therefore stays usable without the pool.
        StopFunction stop = [name, log] { return stopSlowly(name, log); };
        co_return stop;
    }
    QCoro::Task<void> dispose() override
    {
        _log->append("dispose " + _name);
        co_return;
    }

    static QCoro::Task<std::unique_ptr<ScannerTonePool>> create(ScannerFeedbackKind kind,
                                                                std::shared_ptr<QStringList> log)
    {
        co_return std::make_unique<SlowPool>(QString::fromUtf8(scannerFeedbackKindName(kind)), std::move(log));
    }

private:
    // Static and with parameters by value: they are copied into the coroutine's frame, so they
    // survive the suspension even if the pool or the calling lambda is gone.
    static QCoro::Task<void> stopSlowly(QString name, std::shared_ptr<QStringList> log)
    {
        log->append("stop " + name);
        co_await sleepFor(Clock::system(), std::chrono::milliseconds(0));
        log->append("stopped " + name);
    }

    QString _name;
    std::shared_ptr<QStringList> _log;
};

} // namespace

class TestScannerFeedback : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The verdicts fall into four groups: loading is silent, accepted is success, those needing
    // attention are warnings and the refusals or failures are errors. Each group has one tone and
    // one pulse.
    void everyVerdictHasItsToneAndPulse_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("pulse");
        const auto row = [](ScanStatus status, const QString &tone, const char *pulse) {
            QTest::newRow(std::string(writtenForm(status)).c_str()) << int(status) << tone << QString(pulse);
        };
        row(ScanStatus::loading, {}, "");
        row(ScanStatus::accepted, success, "medium impact");
        row(ScanStatus::provisional, warning, "selection click");
        row(ScanStatus::alreadyCheckedIn, warning, "selection click");
        row(ScanStatus::duplicateOfflineScan, warning, "selection click");
        row(ScanStatus::syncPending, warning, "selection click");
        row(ScanStatus::wrongEvent, error, "heavy impact");
        row(ScanStatus::invalidTicket, error, "heavy impact");
        row(ScanStatus::unknownTicket, error, "heavy impact");
        row(ScanStatus::unsupportedVersion, error, "heavy impact");
        row(ScanStatus::syncConflict, error, "heavy impact");
        row(ScanStatus::processingFailed, error, "heavy impact");
    }

    void everyVerdictHasItsToneAndPulse()
    {
        QFETCH(int, status);
        QFETCH(QString, tone);
        QFETCH(QString, pulse);
        Bench bench;
        test::await(bench.player->playScanFeedback(ScanStatus(status)));
        // Compared with the whole list, so a stray sound fails the row as well. An empty tone
        // expects no event at all, not a play of an empty name.
        QCOMPARE(bench.audioEvents(), tone.isEmpty() ? QStringList() : QStringList{"play " + tone});
        QCOMPARE(bench.pulses(), pulse.isEmpty() ? QStringList() : QStringList{pulse});
    }

    void tonesPlayInTurnEachStoppingTheOneBefore()
    {
        Bench bench(Loads::held);
        // The four plays are queued without waiting for any of them. The last repeats the first
        // tone, to show that its pool is used again without a second load.
        auto first = bench.player->playScanFeedback(ScanStatus::accepted);
        auto second = bench.player->playScanFeedback(ScanStatus::alreadyCheckedIn);
        auto third = bench.player->playScanFeedback(ScanStatus::wrongEvent);
        auto fourth = bench.player->playScanFeedback(ScanStatus::accepted);

        // The pulses do not wait for the tones; the pools load one by one.
        QCOMPARE(bench.pulses(), QStringList({"medium impact", "selection click", "heavy impact", "medium impact"}));
        QCOMPARE(bench.audioEvents(), QStringList{"load " + success});
        QVERIFY(!first.isReady());

        // Once the hold is lifted, all three pools load before the first tone is heard. From then
        // on each play is preceded by the stop of the tone before it.
        bench.audio.releaseLoads();
        test::await(std::move(first));
        test::await(std::move(second));
        test::await(std::move(third));
        test::await(std::move(fourth));
        QCOMPARE(bench.audioEvents(), QStringList({"load " + success, "load " + warning, "load " + error,
                                                   "play " + success, "stop " + success, "play " + warning,
                                                   "stop " + warning, "play " + error, "stop " + error,
                                                   "play " + success}));
    }

    // A tone starts only once the one before has stopped, however long
    // starting and stopping take.
    void slowTonesNeverOverlap()
    {
        auto log = std::make_shared<QStringList>();
        SerializedTonePlayback tones([log](ScannerFeedbackKind kind) { return SlowPool::create(kind, log); });
        auto first = tones.play(ScannerFeedbackKind::success);
        auto second = tones.play(ScannerFeedbackKind::warning);
        auto third = tones.play(ScannerFeedbackKind::error);
        // Only the last play is awaited. The plays run in turn, so the first two must have
        // finished by then, which the next line checks.
        test::await(std::move(third));
        QVERIFY(first.isReady() && second.isReady());
        test::await(tones.dispose());
        // No later tone ends the error tone, so it is dispose() that stops it, and it waits for
        // the stop to finish before it disposes the pools.
        QCOMPARE(*log, QStringList({"start success", "started success", "stop success", "stopped success",
                                    "start warning", "started warning", "stop warning", "stopped warning",
                                    "start error", "started error", "stop error", "stopped error",
                                    "dispose success", "dispose warning", "dispose error"}));
    }

    // One broken asset silences its own tone only, is reported on its first
    // play and never again, and every pulse still fires.
    void brokenToneIsReportedOnceAndThePulsesStillFire()
    {
        // Declared before the bench, so it is there for failures from loading the pools as well as
        // from playing them.
        test::CrashReportSink reports;
        Bench bench(Loads::done, {warning});
        // Three of the five verdicts use the broken warning tone, at the first, third and fifth
        // place, with a working success and error tone between them.
        for (const auto status : {ScanStatus::alreadyCheckedIn, ScanStatus::accepted, ScanStatus::syncPending,
                                  ScanStatus::wrongEvent, ScanStatus::provisional})
            test::await(bench.player->playScanFeedback(status));

        QCOMPARE(bench.pulses(), QStringList({"selection click", "medium impact", "selection click", "heavy impact",
                                              "selection click"}));
        // A later verdict still ends the tone before it, even without a tone of its own.
        QCOMPARE(bench.audioEvents(),
                 QStringList({"play " + success, "stop " + success, "play " + error, "stop " + error}));
        // Three plays of the broken tone, one report, and it is filed under the kind that failed.
        QCOMPARE(reportsOf(reports), QStringList{"play-scan-feedback warning"});
        const Json exception = reports.errors().at(0).at("exception").at("values").at(0);
        // The reported error has to name the asset, so that the report shows which sound is
        // broken.
        QVERIFY(exception.at("value").get<std::string>().find("scan_warning.wav") != std::string::npos);
    }

    void failingPulsesAreReportedWhileTheTonesPlay()
    {
        test::CrashReportSink reports;
        Bench bench;
        // The double still records a pulse that fails, so the list below shows what was attempted.
        bench.haptics.setFailing(true);
        test::await(bench.player->playSelectionTick());
        test::await(bench.player->playScanFeedback(ScanStatus::accepted));

        QCOMPARE(bench.pulses(), QStringList({"selection click", "medium impact"}));
        QCOMPARE(bench.audioEvents(), QStringList{"play " + success});
        // The verdict's failed pulse is reported under the same operation as its tone and with its
        // kind; the selection tick has an operation of its own.
        QCOMPARE(reportsOf(reports), QStringList({"play-scan-selection-haptic", "play-scan-feedback success"}));
    }

    void welcomePlaysBesideTheTonesFromOneLoad()
    {
        Bench bench;
        test::await(bench.player->playScanFeedback(ScanStatus::accepted));
        test::await(bench.player->playWelcome());
        test::await(bench.player->playScanFeedback(ScanStatus::accepted));
        test::await(bench.player->playWelcome());
        // The welcome is loaded on its first play, not with the tone pools, and the second play
        // uses that load. It neither stops the running tone nor is stopped by the next one.
        QCOMPARE(bench.audioEvents(), QStringList({"play " + success, "load " + welcome, "play " + welcome,
                                                   "stop " + success, "play " + success, "play " + welcome}));
        // Two verdicts, two pulses: the welcome has none of its own.
        QCOMPARE(bench.pulses(), QStringList({"medium impact", "medium impact"}));
    }

    void brokenWelcomeIsReportedOnce()
    {
        test::CrashReportSink reports;
        Bench bench(Loads::done, {welcome});
        test::await(bench.player->playWelcome());
        test::await(bench.player->playWelcome());
        test::await(bench.player->playScanFeedback(ScanStatus::accepted));
        // The failed load is tried once. The second welcome passes without a new attempt or
        // report, and the tones are not affected.
        QCOMPARE(bench.audioEvents(), QStringList({"load " + welcome, "play " + success}));
        QCOMPARE(reportsOf(reports), QStringList{"play-welcome-feedback"});
    }

    // Plays queued behind loading pools pass without a sound; the pools
    // still loading are not finished.
    void disposalWhileLoadingSilencesTheQueue()
    {
        test::CrashReportSink reports;
        Bench bench(Loads::held);
        auto accepted = bench.player->playScanFeedback(ScanStatus::accepted);
        auto refused = bench.player->playScanFeedback(ScanStatus::wrongEvent);
        // Disposal is asked for while the first pool is still loading and two plays are queued
        // behind it; only then are the loads let go.
        auto disposal = bench.player->dispose();
        bench.audio.releaseLoads();
        test::await(std::move(disposal));
        test::await(std::move(accepted));
        test::await(std::move(refused));
        // The load already under way finishes and is released at once, while the warning and error
        // pools are not begun. The queued plays still complete, so awaiting them does not hang.
        QCOMPARE(bench.audioEvents(), QStringList({"load " + success, "release " + success}));
        // The pulses fired when the verdicts came in, before the disposal. Plays cut short by it
        // are no failures, so nothing is reported.
        QCOMPARE(bench.pulses(), QStringList({"medium impact", "heavy impact"}));
        QVERIFY(reports.errors().empty());
    }

    void disposalStopsWhatPlaysAndLaterPlaysDoNothing()
    {
        Bench bench;
        test::await(bench.player->playScanFeedback(ScanStatus::accepted));
        test::await(bench.player->playWelcome());
        // Forgets the plays so far, so that the comparison below holds only what the disposal
        // does.
        bench.audio.clearEvents();

        test::await(bench.player->dispose());
        // Both running sounds are stopped and all four loaded sounds released, including the
        // warning and error tones that were not played.
        QCOMPARE(sorted(bench.audioEvents()), sorted({"stop " + success, "stop " + welcome, "release " + success,
                                                      "release " + warning, "release " + error,
                                                      "release " + welcome}));
        bench.audio.clearEvents();
        bench.haptics.clearPulses();

        test::await(bench.player->playScanFeedback(ScanStatus::wrongEvent));
        test::await(bench.player->playSelectionTick());
        test::await(bench.player->playWelcome());
        // A second disposal has nothing left to stop or release, so the log stays empty.
        test::await(bench.player->dispose());
        QVERIFY(bench.audio.events().empty());
        QVERIFY(bench.haptics.pulses().empty());
    }
};

QTEST_MAIN(TestScannerFeedback)
#include "tst_scanner_feedback.moc"
