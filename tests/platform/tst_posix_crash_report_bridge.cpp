// A child process installs the native crash handler and crashes on purpose
// (also two threads at once, std::terminate while no allocation succeeds, and
// while another thread holds the dynamic loader's lock); the next start sends
// exactly one fatal report of it, whole, under the scope the child had, and
// the start after that sends none. A child whose main thread hangs until it
// is killed leaves its hang report for the next start the same way.

#include "platform/posix_crash_report_bridge.h"
#include "platform/platform_directories.h"

#include "support/await.h"
#include "support/crash_report_sink.h"
#include "support/json_compare.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KR_ADDRESS_SANITIZER 1
#endif
#endif

using namespace kr;

namespace {

constexpr const char *kChildMode = "KR_CRASH_CHILD";
constexpr const char *kChildDirectory = "KR_CRASH_CHILD_DIRECTORY";
constexpr std::chrono::milliseconds kChildHangTimeout{1000};

std::atomic<bool> failAllocations{false};

} // namespace

// Every allocation through operator new fails once the child asks for it, as
// when memory has run out. (A sanitizer brings its own operator new.)
#ifndef KR_ADDRESS_SANITIZER
void *operator new(std::size_t size)
{
    if (failAllocations.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void *memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
    return ::operator new(size);
}
void operator delete(void *memory) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory) noexcept
{
    std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}
#endif

// Exported, so that the report's frames can name them.
namespace crash_child {

__attribute__((noinline)) void writeThroughNull()
{
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

// Both threads fault at the same moment.
[[noreturn]] __attribute__((noinline)) void crashTwoThreadsAtOnce()
{
    std::atomic<int> ready{0};
    const auto crash = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        writeThroughNull();
    };
    std::thread first(crash);
    std::thread second(crash);
    first.join();
    second.join();
    std::_Exit(3);
}

// Another thread sits inside dlopen, holding the loader's lock, when this one faults.
__attribute__((noinline)) void crashWhileTheLoaderIsLocked()
{
    int ready[2];
    if (::pipe(ready) != 0)
        std::_Exit(4);
    qputenv("KR_LOADER_LOCK_READY_FD", QByteArray::number(ready[1]));
    std::thread([] { ::dlopen(KR_LOADER_LOCK_HOLDER, RTLD_NOW); }).detach();
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1)
        std::_Exit(5);
    writeThroughNull();
}

// Unless killed before (the test does), the loop answers again after `time`.
__attribute__((noinline)) void holdTheMainThread(std::chrono::milliseconds time)
{
    std::this_thread::sleep_for(time);
}

char *volatile allocated = nullptr;

// std::bad_alloc escapes while nothing can be allocated.
__attribute__((noinline)) void terminateWithoutMemory()
{
    failAllocations = true;
    // Kept, so that the allocation cannot be left out.
    allocated = new char[64];
}

} // namespace crash_child

namespace profiled_work {

__attribute__((noinline)) void spinTheMainThread(std::chrono::milliseconds time)
{
    QElapsedTimer timer;
    timer.start();
    volatile uint64_t turns = 0;
    while (timer.elapsed() < time.count())
        turns = turns + 1;
}

} // namespace profiled_work

namespace {

[[noreturn]] void crashAs(const QByteArray &mode)
{
    if (mode == "segv") {
        crash_child::writeThroughNull();
    } else if (mode == "two-threads") {
        crash_child::crashTwoThreadsAtOnce();
    } else if (mode == "loader-locked") {
        crash_child::crashWhileTheLoaderIsLocked();
    } else if (mode == "terminate-oom") {
        crash_child::terminateWithoutMemory();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "terminate") {
        throw std::runtime_error("the door list is gone");
    } else if (mode == "fpe") {
        std::raise(SIGFPE);
    } else if (mode == "bus") {
        std::raise(SIGBUS);
    } else if (mode == "ill") {
        std::raise(SIGILL);
    } else if (mode == "hang") {
        crash_child::holdTheMainThread(std::chrono::seconds(60));
    }
    std::_Exit(3);
}

// The crashing station: its scope names a user and a tag, as a signed-in one's does.
int runCrashingChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QtPlatformDirectories directories(qEnvironmentVariable(kChildDirectory));
    PosixCrashReportBridge bridge(directories);
    const QByteArray mode = qgetenv(kChildMode);
    auto options = test::CrashReportSink::defaultOptions();
    if (mode.startsWith("hang"))
        options.appHangTimeout = kChildHangTimeout;
    test::CrashReportSink sink(Clock::system(), options);
    attachCrashReportBridge(sink.client(), bridge);
    sink.client().scope().setUserId("operator-7");
    sink.client().scope().setTag("account_type", "staff");
    if (mode == "hang-answered") {
        // Long enough past the time-out for the test to see the hang kept.
        crash_child::holdTheMainThread(3 * kChildHangTimeout);
        const auto hangs = [&sink] { return test::withExceptionType(sink.errors(), "App hanging").size(); };
        test::spinFor([&hangs] { return hangs() > 0; });
        // Time for a second report to show, if one were sent.
        test::spinFor([] { return false; }, kChildHangTimeout);
        detachCrashReportBridge(sink.client());
        std::printf("hang reports %d\n", int(hangs()));
        return 0;
    }
    crashAs(mode);
}

} // namespace

class PosixCrashReportBridgeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aCrashIsReportedOnceAtTheNextStart_data();
    void aCrashIsReportedOnceAtTheNextStart();
    void aHangIsReportedOnce_data();
    void aHangIsReportedOnce();
    void aCleanStartReportsNothing();
    void aProfileNamesWhatTheMainThreadDid();
    void aProfileKeepsItsNewestSamples();
    void aProfiledTraceCarriesItsProfile();
};

namespace {

// This program started as the child of `mode`, its records in a directory of its own.
struct Child {
    explicit Child(const QByteArray &mode)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
        environment.insert(QString::fromLatin1(kChildDirectory), directory.path());
        // A sanitizer's own handlers would get the signal first.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           QStringLiteral("handle_segv=0:handle_abort=0:handle_sigbus=0:"
                                          "handle_sigill=0:handle_sigfpe=0:detect_leaks=0"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), {});
    }
    QTemporaryDir directory;
    QProcess process;
};

// The reports that a start on `directory` sends of what an earlier run left.
std::vector<Json> reportsAtStart(const QString &directory)
{
    QtPlatformDirectories directories(directory);
    PosixCrashReportBridge start(directories);
    test::CrashReportSink sink;
    attachCrashReportBridge(sink.client(), start);
    detachCrashReportBridge(sink.client());
    return sink.errors();
}

// How many of the profile's samples have a frame that names `function`.
int samplesNaming(const Json &profile, const std::string &function)
{
    std::set<int> naming;
    for (size_t i = 0; i < profile["frames"].size(); ++i) {
        if (profile["frames"][i].value("function", "").find(function) != std::string::npos)
            naming.insert(int(i));
    }
    int count = 0;
    for (const Json &sample : profile["samples"]) {
        const Json &stack = profile["stacks"][sample.value("stack_id", 0)];
        count += std::any_of(stack.begin(), stack.end(), [&](const Json &frame) { return naming.count(frame.get<int>()); });
    }
    return count;
}

} // namespace

void PosixCrashReportBridgeTest::aCrashIsReportedOnceAtTheNextStart_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("kind");
    // Only a fault the kernel raised has a fault address.
    QTest::addColumn<bool>("hasAddress");
    // A frame of the report names it; empty: not checked.
    QTest::addColumn<QString>("frame");
    // Part of the report's message; empty: not checked.
    QTest::addColumn<QString>("message");
    QTest::newRow("null write") << QByteArray("segv") << SIGSEGV << "SIGSEGV" << true << "writeThroughNull" << "";
    QTest::newRow("abort") << QByteArray("abort") << SIGABRT << "SIGABRT" << false << "" << "";
    QTest::newRow("uncaught exception") << QByteArray("terminate") << SIGABRT << "terminate" << false << ""
                                        << "the door list is gone";
    QTest::newRow("raised SIGFPE") << QByteArray("fpe") << SIGFPE << "SIGFPE" << false << "" << "";
    QTest::newRow("raised SIGBUS") << QByteArray("bus") << SIGBUS << "SIGBUS" << false << "" << "";
    QTest::newRow("raised SIGILL") << QByteArray("ill") << SIGILL << "SIGILL" << false << "" << "";
    QTest::newRow("two threads at once") << QByteArray("two-threads") << SIGSEGV << "SIGSEGV" << true
                                         << "writeThroughNull" << "";
#ifdef KR_LOADER_LOCK_HOLDER
    QTest::newRow("loader's lock held") << QByteArray("loader-locked") << SIGSEGV << "SIGSEGV" << true
                                        << "writeThroughNull" << "";
#endif
#ifndef KR_ADDRESS_SANITIZER
    QTest::newRow("uncaught bad_alloc, no memory") << QByteArray("terminate-oom") << SIGABRT << "terminate" << false
                                                   << "" << "std::bad_alloc";
#endif
}

void PosixCrashReportBridgeTest::aCrashIsReportedOnceAtTheNextStart()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, signal);
    QFETCH(QString, kind);
    QFETCH(bool, hasAddress);
    QFETCH(QString, frame);
    QFETCH(QString, message);
    Child child(mode);
    QVERIFY(child.directory.isValid());
    // A handler that waits for the loader's lock would wait a minute.
    QVERIFY(child.process.waitForFinished(20000));
    // It ended by its signal, as it would have without the handler.
    QCOMPARE(child.process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.process.exitCode(), signal);

    const std::vector<Json> events = reportsAtStart(child.directory.path());
    QCOMPARE(events.size(), size_t(1));
    const Json &event = events.front();
    QCOMPARE(QString::fromStdString(event.value("level", "")), QStringLiteral("fatal"));
    const Json &exception = event["exception"]["values"][0];
    QCOMPARE(QString::fromStdString(exception.value("type", "")), kind);
    const Json &frames = exception["stacktrace"]["frames"];
    QVERIFY(!frames.empty());
    if (!frame.isEmpty())
        QVERIFY2(frames.dump().find(frame.toStdString()) != std::string::npos, frames.dump().c_str());
    QCOMPARE(QString::fromStdString(event["user"].value("id", "")), QStringLiteral("operator-7"));
    QCOMPARE(QString::fromStdString(event["tags"].value("account_type", "")), QStringLiteral("staff"));
    QCOMPARE(QString::fromStdString(event["tags"].value("handled", "")), QStringLiteral("no"));
    const Json &native = event["contexts"]["native_crash"];
    QCOMPARE(QString::fromStdString(native.value("release", "")), QStringLiteral("korimbet-raruze@test"));
    QCOMPARE(native.contains("fault_address"), hasAddress);
    QVERIFY(native.contains("thread"));
    QCOMPARE(native.value("record_complete", false), true);
    if (!message.isEmpty())
        QVERIFY2(exception.value("value", "").find(message.toStdString()) != std::string::npos,
                 exception.dump().c_str());
    QVERIFY(reportsAtStart(child.directory.path()).empty());
}

// A hang is kept while the main thread still hangs. Killed then (the usual
// end of a real hang: the operator closes the frozen window), the next start
// sends it once, with the stack and the scope the child had; answered, the
// child sends it itself and drops the record, and the next start sends none.
void PosixCrashReportBridgeTest::aHangIsReportedOnce_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("killed");
    QTest::newRow("killed while hanging") << QByteArray("hang") << true;
    QTest::newRow("answered again") << QByteArray("hang-answered") << false;
}

void PosixCrashReportBridgeTest::aHangIsReportedOnce()
{
    QFETCH(QByteArray, mode);
    QFETCH(bool, killed);
    Child child(mode);
    QVERIFY(child.directory.isValid());
    const QString directory = child.directory.path();
    const QString record = QDir(directory).filePath(PosixCrashReportBridge::hangRecordFileName);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 20000);
    QCOMPARE(child.process.state(), QProcess::Running);
    QCOMPARE(QFile::permissions(record) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    if (killed)
        child.process.kill();
    QVERIFY(child.process.waitForFinished(20000));
    if (killed) {
        QCOMPARE(child.process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.process.exitCode(), SIGKILL);
    } else {
        QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process.readAllStandardOutput().trimmed(), QByteArray("hang reports 1"));
        QVERIFY(!QFileInfo::exists(record));
    }

    const std::vector<Json> events = reportsAtStart(directory);
    QCOMPARE(events.size(), size_t(killed ? 1 : 0));
    if (killed) {
        const Json &event = events.front();
        KR_COMPARE_JSON(event.at("level"), "error");
        const Json &exception = event["exception"]["values"][0];
        KR_COMPARE_JSON(exception.at("type"), "App hanging");
        KR_COMPARE_JSON(exception.at("value"), "App hanging for at least 1000 ms");
        const std::string frames = exception["stacktrace"]["frames"].dump();
        QVERIFY2(frames.find("crash_child::holdTheMainThread") != std::string::npos, frames.c_str());
        KR_COMPARE_JSON(event["contexts"]["app_hang"].at("timeout_ms"), 1000);
        KR_COMPARE_JSON(event["contexts"]["app_hang"].at("release"), "korimbet-raruze@test");
        QCOMPARE(QString::fromStdString(event["user"].value("id", "")), QStringLiteral("operator-7"));
        QCOMPARE(QString::fromStdString(event["tags"].value("account_type", "")), QStringLiteral("staff"));
    }
    QVERIFY(reportsAtStart(directory).empty());
}

void PosixCrashReportBridgeTest::aCleanStartReportsNothing()
{
    QTemporaryDir directory;
    QVERIFY(reportsAtStart(directory.path()).empty());
    // The record's file is there from the start, so a crash needs no new file.
    QVERIFY(QFileInfo::exists(QDir(directory.path()).filePath(PosixCrashReportBridge::recordFileName)));
}

void PosixCrashReportBridgeTest::aProfileNamesWhatTheMainThreadDid()
{
    QTemporaryDir directory;
    QtPlatformDirectories directories(directory.path());
    PosixCrashReportBridge bridge(directories);
    bridge.startProfiling("trace-a");
    profiled_work::spinTheMainThread(std::chrono::milliseconds(300));
    const auto profile = bridge.stopProfiling("trace-a");
    QVERIFY(profile);
    KR_COMPARE_JSON(profile->at("thread_name"), "main");
    const Json &samples = profile->at("samples");
    // About 30 at 100 a second; fewer on a machine that is busy elsewhere.
    QVERIFY2(samples.size() >= 5, profile->dump().c_str());
    const auto duration = profile->at("duration_ns").get<int64_t>();
    for (const Json &sample : samples) {
        const auto elapsed = sample.at("elapsed_ns").get<int64_t>();
        QVERIFY(elapsed >= 0 && elapsed <= duration);
    }
    QVERIFY2(samplesNaming(*profile, "profiled_work::spinTheMainThread") * 2 >= int(samples.size()),
             profile->dump().c_str());
    KR_COMPARE_JSON(profile->at("dropped_samples"), 0);
    // Ended: nothing more to take.
    QVERIFY(!bridge.stopProfiling("trace-a"));
}

// A profile longer than the ring keeps the newest samples and says how many
// it dropped; the next one starts afresh.
void PosixCrashReportBridgeTest::aProfileKeepsItsNewestSamples()
{
    QTemporaryDir directory;
    QtPlatformDirectories directories(directory.path());
    PosixCrashReportBridge bridge(directories, 10);
    bridge.startProfiling("long");
    profiled_work::spinTheMainThread(std::chrono::milliseconds(500));
    const auto full = bridge.stopProfiling("long");
    QVERIFY(full);
    QCOMPARE(full->at("samples").size(), size_t(10));
    QVERIFY2(full->at("dropped_samples").get<int>() > 0, full->dump().c_str());
    // The newest: none of the first half of the profile.
    QVERIFY(full->at("samples")[0].at("elapsed_ns").get<int64_t>() > 250'000'000);

    bridge.startProfiling("short");
    profiled_work::spinTheMainThread(std::chrono::milliseconds(60));
    const auto next = bridge.stopProfiling("short");
    QVERIFY(next);
    QVERIFY(!next->at("samples").empty() && next->at("samples").size() <= 10);
    KR_COMPARE_JSON(next->at("dropped_samples"), 0);
    for (const Json &sample : next->at("samples"))
        QVERIFY(sample.at("elapsed_ns").get<int64_t>() >= 0);
}

void PosixCrashReportBridgeTest::aProfiledTraceCarriesItsProfile()
{
    QTemporaryDir directory;
    QtPlatformDirectories directories(directory.path());
    PosixCrashReportBridge bridge(directories);
    auto options = test::CrashReportSink::defaultOptions();
    options.profilesSampleRate = 1.0;
    test::CrashReportSink sink(Clock::system(), options);
    attachCrashReportBridge(sink.client(), bridge);
    auto transaction = sink.client().startTransaction("synchronize offline scans", "offline.sync");
    profiled_work::spinTheMainThread(std::chrono::milliseconds(200));
    transaction->finish();
    detachCrashReportBridge(sink.client());

    const auto transactions = sink.transactions();
    QCOMPARE(transactions.size(), size_t(1));
    const Json &profile = transactions[0].at("profile");
    QVERIFY(!profile.at("samples").empty());
    QVERIFY2(samplesNaming(profile, "profiled_work::spinTheMainThread") > 0, profile.dump().c_str());
    KR_COMPARE_JSON(profile.at("frames")[0].contains("in_app"), true);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildMode))
        return runCrashingChild(argc, argv);
    QCoreApplication app(argc, argv);
    PosixCrashReportBridgeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_posix_crash_report_bridge.moc"
