// The program's start-up as an operator meets it, in a real window (under
// an X server when one is given): the runner against the local backend,
// an e-mail passcode requested and verified through the sign-in page's
// controls, and the events page reached, in the light and the dark theme.
// Screenshots of each step go into the build tree.

#include "main.h"

#include "app_controller.h"
#include "support/local_backend.h"
#include "support/temp_app_dir.h"
#include "support/test_platform_services.h"
#include "support/view_harness.h"
#include "features/events/events_page_model.h"
#include "features/events/events_route.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QtTest>

using namespace kr;
using namespace std::chrono_literals;

namespace {

constexpr char kEmail[] = "ada@korimbet.test";

} // namespace

class TestAppEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void cleanup() { CrashReportClient::stop(); }

    void signInByEmailReachesTheEvents_data()
    {
        QTest::addColumn<QString>("appearance");
        QTest::newRow("light") << "light";
        QTest::newRow("dark") << "dark";
    }
    void signInByEmailReachesTheEvents()
    {
        QFETCH(QString, appearance);
        test::LocalBackend backend;
        QVERIFY(backend.listen());
        backend.addOperator({.displayName = "Ada Obi", .email = std::string(kEmail)});

        test::TempAppDir dir;
        QSettings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)
            .setValue(QStringLiteral("ui/appearance"), appearance);
        AppConfiguration configuration{
            .build = {"", "production", "korimbet-access@0123456789abcdef0123456789abcdef01234567", "100004",
                      backend.baseUrl().toString().toStdString()},
            .crashReportTransport = std::make_shared<SpoolCrashReportTransport>(QString(), 1000)};
        auto app = runApp(test::makeTestPlatformServices(dir.path()), std::move(configuration));
        QCOMPARE(app->ui().theme().isDark(), appearance == QLatin1String("dark"));

        test::ViewHarness harness(app->ui(), {900, 760});
        QVERIFY(harness.waitFor("request_token_button", 20s));
        QCOMPARE(app->ui().navigator().home()->name(), QStringLiteral("sign-in"));
        harness.screenshot(QStringLiteral("end_to_end_sign_in_") + appearance);

        QVERIFY(harness.type("email_field", QString::fromLatin1(kEmail)));
        QVERIFY(harness.click("request_token_button"));
        QVERIFY(harness.waitFor("token_sheet"));
        const auto code = backend.passcodeFor(kEmail);
        QVERIFY(code);
        QVERIFY(harness.type("token_field", QString::fromStdString(*code)));
        harness.screenshot(QStringLiteral("end_to_end_passcode_") + appearance);
        QVERIFY(harness.click("verify_token_button"));

        QTRY_COMPARE_WITH_TIMEOUT(app->ui().navigator().home()->name(), QString::fromLatin1(kEventsRouteName), 20000);
        QVERIFY(harness.waitFor("account_button"));
        auto *events = qobject_cast<EventsPageModel *>(app->ui().navigator().home()->model());
        QVERIFY(events && events->accountName() == QStringLiteral("Ada Obi"));
        QCOMPARE(app->ui().navigator().depth(), 1);
        QVERIFY(app->controller()->isAuthenticated());
        harness.screenshot(QStringLiteral("end_to_end_events_") + appearance);
    }
};

QTEST_MAIN(TestAppEndToEnd)
#include "tst_app_end_to_end.moc"
