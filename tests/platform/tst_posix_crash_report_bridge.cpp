// A child process installs the native crash handler and crashes on purpose;
// the next start sends exactly one fatal report of it, under the scope the
// child had, and the start after that sends none.

#include "platform/posix_crash_report_bridge.h"
#include "platform/platform_directories.h"

#include "support/crash_report_sink.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

using namespace kr;

namespace {

constexpr const char *kChildMode = "KR_CRASH_CHILD";
constexpr const char *kChildDirectory = "KR_CRASH_CHILD_DIRECTORY";

[[noreturn]] void crashAs(const QByteArray &mode)
{
    if (mode == "segv") {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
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
    }
    std::_Exit(3);
}

// The crashing station: its scope names a user and a tag, as a signed-in one's does.
int runCrashingChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QtPlatformDirectories directories(qEnvironmentVariable(kChildDirectory));
    PosixCrashReportBridge bridge(directories);
    test::CrashReportSink sink;
    attachCrashReportBridge(sink.client(), bridge);
    sink.client().scope().setUserId("operator-7");
    sink.client().scope().setTag("account_type", "staff");
    crashAs(qgetenv(kChildMode));
}

} // namespace

class PosixCrashReportBridgeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aCrashIsReportedOnceAtTheNextStart_data();
    void aCrashIsReportedOnceAtTheNextStart();
    void aCleanStartReportsNothing();
};

void PosixCrashReportBridgeTest::aCrashIsReportedOnceAtTheNextStart_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("kind");
    // Only a fault the kernel raised has a fault address.
    QTest::addColumn<bool>("hasAddress");
    QTest::newRow("null write") << QByteArray("segv") << SIGSEGV << "SIGSEGV" << true;
    QTest::newRow("abort") << QByteArray("abort") << SIGABRT << "SIGABRT" << false;
    QTest::newRow("uncaught exception") << QByteArray("terminate") << SIGABRT << "terminate" << false;
    QTest::newRow("raised SIGFPE") << QByteArray("fpe") << SIGFPE << "SIGFPE" << false;
    QTest::newRow("raised SIGBUS") << QByteArray("bus") << SIGBUS << "SIGBUS" << false;
    QTest::newRow("raised SIGILL") << QByteArray("ill") << SIGILL << "SIGILL" << false;
}

void PosixCrashReportBridgeTest::aCrashIsReportedOnceAtTheNextStart()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, signal);
    QFETCH(QString, kind);
    QFETCH(bool, hasAddress);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
    environment.insert(QString::fromLatin1(kChildDirectory), directory.path());
    // A sanitizer's own handlers would get the signal first.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("handle_segv=0:handle_abort=0:handle_sigbus=0:"
                                                                      "handle_sigill=0:handle_sigfpe=0:detect_leaks=0"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    // It ended by its signal, as it would have without the handler.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signal);

    QtPlatformDirectories directories(directory.path());
    {
        PosixCrashReportBridge nextStart(directories);
        test::CrashReportSink sink;
        attachCrashReportBridge(sink.client(), nextStart);
        detachCrashReportBridge(sink.client());
        const std::vector<Json> events = sink.errors();
        QCOMPARE(events.size(), size_t(1));
        const Json &event = events.front();
        QCOMPARE(QString::fromStdString(event.value("level", "")), QStringLiteral("fatal"));
        const Json &exception = event["exception"]["values"][0];
        QCOMPARE(QString::fromStdString(exception.value("type", "")), kind);
        QVERIFY(!exception["stacktrace"]["frames"].empty());
        QCOMPARE(QString::fromStdString(event["user"].value("id", "")), QStringLiteral("operator-7"));
        QCOMPARE(QString::fromStdString(event["tags"].value("account_type", "")), QStringLiteral("staff"));
        QCOMPARE(QString::fromStdString(event["tags"].value("handled", "")), QStringLiteral("no"));
        const Json &native = event["contexts"]["native_crash"];
        QCOMPARE(QString::fromStdString(native.value("release", "")), QStringLiteral("korimbet-raruze@test"));
        QCOMPARE(native.contains("fault_address"), hasAddress);
        QVERIFY(native.contains("thread"));
        if (mode == "terminate")
            QVERIFY(exception.value("value", "").find("the door list is gone") != std::string::npos);
    }
    {
        PosixCrashReportBridge startAfter(directories);
        test::CrashReportSink sink;
        attachCrashReportBridge(sink.client(), startAfter);
        detachCrashReportBridge(sink.client());
        QVERIFY(sink.errors().empty());
    }
}

void PosixCrashReportBridgeTest::aCleanStartReportsNothing()
{
    QTemporaryDir directory;
    QtPlatformDirectories directories(directory.path());
    PosixCrashReportBridge bridge(directories);
    test::CrashReportSink sink;
    attachCrashReportBridge(sink.client(), bridge);
    detachCrashReportBridge(sink.client());
    QVERIFY(sink.errors().empty());
    // The record's file is there from the start, so a crash needs no new file.
    QVERIFY(QFileInfo::exists(QDir(directory.path()).filePath(PosixCrashReportBridge::recordFileName)));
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
