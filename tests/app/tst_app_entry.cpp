// App's entry in a real window: the root window on the launch screen and the
// services' lifetime.

#include "main.h"
#include "support/temp_app_dir.h"
#include "support/test_platform_services.h"
#include "support/view_harness.h"
#include "ui/progress_ring.h"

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
    ~TrackedScannerFactory() override { *_gone = true; }
    std::unique_ptr<BarcodeScanner> create(CameraFacing) override { return nullptr; }

private:
    std::shared_ptr<bool> _gone;
};

} // namespace

class TestAppEntry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void rootWindowOpensOnTheLaunchScreen()
    {
        test::TempAppDir dir;
        auto app = runApp(test::makeTestPlatformServices(dir.path()));
        QQuickWindow *window = app->window();
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Korimbet Raruze"));
        window->resize(900, 640);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QCOMPARE(app->ui().navigator().depth(), 1);
        QCOMPARE(app->ui().navigator().home()->name(), QStringLiteral("launch"));
        ProgressRing *ring = nullptr;
        QTRY_VERIFY((ring = qobject_cast<ProgressRing *>(
                         test::findItem(window->contentItem(), "launch_progress_indicator"))) != nullptr);
        QVERIFY(ring->isAnimating());

        // A hidden window does not keep the loop busy.
        window->hide();
        QVERIFY(!ring->isAnimating());
    }

    void displaySettingsComeFromTheSupportDirectory()
    {
        test::TempAppDir dir;
        {
            QSettings settings(QDir(dir.path()).filePath("settings.ini"), QSettings::IniFormat);
            settings.setValue("ui/appearance", "dark");
            settings.setValue("ui/reducedMotion", true);
        }
        auto app = runApp(test::makeTestPlatformServices(dir.path()));
        QVERIFY(app->ui().theme().isDark());
        QVERIFY(app->ui().theme().reducedMotion());
    }

    void servicesLiveAsLongAsTheApp()
    {
        test::TempAppDir dir;
        auto services = test::makeTestPlatformServices(dir.path());
        QPointer<QObject> reachability = services.networkReachability.get();
        auto scannersGone = std::make_shared<bool>(false);
        services.barcodeScanners = std::make_unique<TrackedScannerFactory>(scannersGone);
        auto app = runApp(std::move(services));
        QPointer<QQuickWindow> window = app->window();
        QVERIFY(reachability && !*scannersGone && window);
        app.reset();
        QVERIFY(!reachability && *scannersGone && !window);
    }
};

QTEST_MAIN(TestAppEntry)
#include "tst_app_entry.moc"
