// App's entry in a real window: crash reporting first, the configuration
// error of a build without a backend, the order of start-up against the
// local backend (launch screen, then sign-in), the first full display, the
// UI toolkit's silent errors, the display settings and the services' lifetime.

#include "main.h"

#include "controller/app_controller.h"
#include "support/crash_report_sink.h"
#include "support/json_compare.h"
#include "support/local_backend.h"
#include "support/temp_app_dir.h"
#include "support/test_platform_services.h"
#include "support/view_harness.h"
#include "screens/app_root.h"
#include "ui/progress_ring.h"

#include <QDir>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QtTest>

using namespace kr;

namespace {

// Tells when the services let go of it.
class TrackedScannerFactory final : public BarcodeScannerFactory {
public:
    explicit TrackedScannerFactory(std::shared_ptr<bool> gone) : _gone(std::move(gone)) {}
    // The flag is shared with the test, so the test can still read it after this object is gone.
    // This destructor is the one place that sets it to true.
    ~TrackedScannerFactory() override { *_gone = true; }
    // Hands out no scanner. The lifetime test never opens one and needs only an object whose
    // destruction can be seen.
    std::unique_ptr<BarcodeScanner> create(CameraFacing) override { return nullptr; }

private:
    std::shared_ptr<bool> _gone;
};

// The base URL is the one part the tests vary. An empty one stands for a build without a backend
// and makes runApp() show the configuration error instead of the app.
CrashReportBuildSettings buildFor(std::string baseUrl)
{
    return {"", "production", "korimbet-access@0123456789abcdef0123456789abcdef01234567", "100004", std::move(baseUrl)};
}

// The trailing wildcard also matches SQLite's side files, such as a name ending in .sqlite-wal, so
// an empty list means that no store was left in the directory at all.
QStringList databaseFiles(const QString &directory)
{
    return QDir(directory).entryList({QStringLiteral("*.sqlite*")}, QDir::Files);
}

} // namespace

class TestAppEntry : public QObject {
    Q_OBJECT

    std::unique_ptr<test::LocalBackend> _backend;
    // Shared with the configuration that runApp() takes, so fatalMessages() can read what the
    // running app sent. It belongs to the last configuration made.
    std::shared_ptr<SpoolCrashReportTransport> _reports;

    AppConfiguration configuration(std::string baseUrl)
    {
        // A new transport for each configuration keeps the events of one test out of the counts of
        // the next.
        _reports = std::make_shared<SpoolCrashReportTransport>(QString(), 1000);
        return AppConfiguration{.build = buildFor(std::move(baseUrl)), .crashReportTransport = _reports};
    }
    // Valid only after init() has made the backend listen, because the base URL carries its port.
    AppConfiguration backendConfiguration()
    {
        return configuration(_backend->baseUrl().toString().toStdString());
    }

    // An event without a level reads as an empty string and is not counted. The result holds
    // copies, so events that arrive later do not change it.
    std::vector<Json> fatalMessages() const
    {
        std::vector<Json> found;
        for (const Json &event : _reports->events()) {
            if (event.value("level", std::string()) == "fatal")
                found.push_back(event);
        }
        return found;
    }

private Q_SLOTS:
    // Qt wants the graphics API chosen before the first QQuickWindow is made, hence here and not
    // in init(). The software renderer needs no GPU.
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void init()
    {
        _backend = std::make_unique<test::LocalBackend>();
        QVERIFY(_backend->listen());
    }
    void cleanup()
    {
        // The app is a local of each test and is already destroyed here. The crash report client
        // and the failure sink are process-wide and outlive it, so without these two calls they
        // would carry over into the next test.
        CrashReportClient::stop();
        setDetachedFailureSink({});
        _backend.reset();
    }

    void aBuildWithoutBackendShowsOnlyTheConfigurationError()
    {
        // Declared before the app and therefore destroyed after it, so the directory outlasts
        // everything that has files in it.
        test::TempAppDir dir;
        auto app = runApp(test::makeTestPlatformServices(dir.path()), configuration(""));
        QVERIFY(!app->isConfigured() && !app->controller() && !app->root());

        // One fatal message, and no trace headers go anywhere.
        const auto fatal = fatalMessages();
        QCOMPARE(fatal.size(), size_t(1));
        // Searches the event's JSON text, so the message is found in whichever field holds it.
        // Quotes or backslashes in the message would be escaped there and would not match.
        QCOMPARE(fatal.front().dump().find(kMissingBaseUrlMessage) != std::string::npos, true);
        QVERIFY(CrashReportClient::current()->options().tracePropagationTargets.empty());

        QQuickWindow *window = app->window();
        QCOMPARE(window->title(), QStringLiteral("Korimbet Raruze"));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *text = nullptr;
        // The assignment sits inside the condition because the macro evaluates it again until the
        // item exists; the pointer found last is then used below.
        QTRY_VERIFY((text = test::findItem(window->contentItem(), "configuration_error_text")) != nullptr);
        QCOMPARE(text->property("text").toString(), QString::fromLatin1(kNotConfiguredText));
        QCOMPARE(app->ui().navigator().depth(), 1);
        // The screen records no navigation and has nothing to open.
        for (const auto &crumb : CrashReportClient::current()->scope().breadcrumbs())
            QVERIFY(crumb.category != "navigation");
        QTRY_VERIFY(!CrashReportClient::current()->isTrackingFullDisplay());
        QVERIFY(databaseFiles(dir.path()).isEmpty());
    }

    void startUpShowsTheLaunchScreenThenSignIn()
    {
        test::TempAppDir dir;
        auto app = runApp(test::makeTestPlatformServices(dir.path()), backendConfiguration());
        QVERIFY(app->isConfigured());
        // Crash reporting runs before anything else was built, with this build's options.
        const CrashReportOptions &options = CrashReportClient::current()->options();
        QCOMPARE(options.tracesSampleRate, 0.2);
        QCOMPARE(options.profilesSampleRate, 0.1);
        QCOMPARE(options.maxCacheItems, 200);
        const std::string port = std::to_string(_backend->port());
        QCOMPARE(options.tracePropagationTargets, std::vector<std::string>{"^http://127\\.0\\.0\\.1:" + port});

        // The root is on the window at once, on the launch screen.
        QCOMPARE(app->ui().navigator().home()->name(), QStringLiteral("launch"));
        // Checked before the first wait, because waiting runs the event loop and lets start-up go
        // on.
        QVERIFY(!app->controller()->isInitialized());
        QQuickWindow *window = app->window();
        window->resize(900, 640);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *ring = qobject_cast<ProgressRing *>(test::findItem(window->contentItem(), "launch_progress_indicator"));
        QVERIFY(ring && ring->isAnimating());

        QTRY_VERIFY(app->controller()->isInitialized());
        QTRY_COMPARE(app->ui().navigator().home()->name(), QStringLiteral("sign-in"));
        QTRY_VERIFY(test::findItem(window->contentItem(), "request_token_button"));
        QCOMPARE(app->root()->home(), KorimbetRarudaApp::Home::signIn);
        QVERIFY(databaseFiles(dir.path()).contains(QStringLiteral("korimbet_raruda.sqlite")));
        // The first full display is reported once a frame is out.
        QTRY_VERIFY(!CrashReportClient::current()->isTrackingFullDisplay());
        QVERIFY(fatalMessages().empty());
    }

    // A view whose binding throws a TypeError on every frame sends a few
    // handled reports, not one a frame.
    void aFailingBindingIsReportedAFewTimes()
    {
        test::TempAppDir dir;
        auto app = runApp(test::makeTestPlatformServices(dir.path()), backendConfiguration());
        QCOMPARE(CrashReportClient::current()->options().appHangTimeout, std::chrono::milliseconds(5000));
        QVERIFY(CrashReportClient::current()->options().reportSilentUiErrors);
        QQuickWindow *window = app->window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE(app->ui().navigator().home()->name(), QStringLiteral("sign-in"));

        const QString page = QFINDTESTDATA("app/TypeErrorPage.qml");
        QVERIFY(!page.isEmpty());
        NavigatorRoute *route =
            app->ui().navigator().open(RouteRequest::page(QStringLiteral("type-error"), QUrl::fromLocalFile(page)));
        QQuickItem *view = nullptr;
        QTRY_VERIFY((view = test::findItem(window->contentItem(), "type_error_page")) != nullptr);
        // Sixty frames, each failing.
        QTRY_VERIFY_WITH_TIMEOUT(view->property("frame").toInt() >= 60, 10000);

        const auto reports = test::withExceptionType(_reports->events(), "QmlError");
        // Sixty or more failures with the same message must leave exactly the limiter's allowance:
        // more would mean a report for each frame, fewer that real errors are dropped too early.
        QCOMPARE(reports.size(), size_t(ToolkitMessageLimiter::kPerMessage));
        const Json &exception = reports.front()["exception"]["values"][0];
        QVERIFY2(exception.value("value", "").find("TypeError") != std::string::npos, exception.dump().c_str());
        const std::string where = exception["stacktrace"]["frames"][0].value("function", "");
        QVERIFY2(where.find("TypeErrorPage.qml:") != std::string::npos, where.c_str());
        KR_COMPARE_JSON(reports.front()["tags"].at("handled"), "true");
        // Takes the failing page away before the app is torn down, so its binding stops throwing.
        app->ui().navigator().remove(route);
    }

    void displaySettingsComeFromTheSupportDirectory()
    {
        test::TempAppDir dir;
        {
            // The inner scope matters: QSettings writes its changes at the latest in its
            // destructor, so the file is complete before runApp() reads it.
            QSettings settings(QDir(dir.path()).filePath("settings.ini"), QSettings::IniFormat);
            settings.setValue("ui/appearance", "dark");
            settings.setValue("ui/reducedMotion", true);
        }
        auto app = runApp(test::makeTestPlatformServices(dir.path()), backendConfiguration());
        QVERIFY(app->ui().theme().isDark());
        QVERIFY(app->ui().theme().reducedMotion());
    }

    void servicesLiveAsLongAsTheApp()
    {
        test::TempAppDir dir;
        auto services = test::makeTestPlatformServices(dir.path());
        // Taken before the services are moved into the app. A QPointer turns null by itself when
        // its object is destroyed; the scanner factory is watched through the shared flag instead.
        QPointer<QObject> reachability = services.networkReachability.get();
        auto scannersGone = std::make_shared<bool>(false);
        services.barcodeScanners = std::make_unique<TrackedScannerFactory>(scannersGone);
        auto app = runApp(std::move(services), backendConfiguration());
        QPointer<QQuickWindow> window = app->window();
        QTRY_VERIFY(app->controller()->isInitialized());
        // Shows that all three are alive first, as the last check would otherwise pass for an
        // object that had gone long before.
        QVERIFY(reachability && !*scannersGone && window);
        app.reset();
        // No event loop runs between the reset and this line, so the objects must be destroyed
        // directly and not by a deferred delete.
        QVERIFY(!reachability && *scannersGone && !window);
    }
};

QTEST_MAIN(TestAppEntry)
#include "tst_app_entry.moc"
