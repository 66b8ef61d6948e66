// App's entry in a real window: the launch screen and the services' lifetime.

#include "main.h"
#include "support/temp_app_dir.h"
#include "support/test_platform_services.h"
#include "ui/launch_screen.h"
#include "ui/progress_indicator.h"

#include <QMainWindow>
#include <QPointer>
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
    void launchScreenShowsACentredIndicator()
    {
        test::TempAppDir dir;
        QMainWindow window;
        window.resize(900, 640);
        runApp(window, test::makeTestPlatformServices(dir.path()));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        auto *screen = qobject_cast<LaunchScreen *>(window.centralWidget());
        QVERIFY(screen);
        CircularProgressIndicator *indicator = screen->indicator();
        QVERIFY(indicator->isVisible());
        QCOMPARE(indicator->size(), QSize(32, 32));
        const QPoint centre = indicator->mapTo(screen, indicator->rect().center());
        QVERIFY(qAbs(centre.x() - screen->rect().center().x()) <= 1);
        QVERIFY(qAbs(centre.y() - screen->rect().center().y()) <= 1);
        QVERIFY(indicator->isAnimating());

        // It paints an arc in its colour.
        const QImage picture = indicator->grab().toImage();
        int painted = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                if (qAbs(pixel.red() - indicator->color().red()) < 40 &&
                    qAbs(pixel.green() - indicator->color().green()) < 40 &&
                    qAbs(pixel.blue() - indicator->color().blue()) < 40)
                    ++painted;
            }
        }
        QVERIFY2(painted > 20, qPrintable(QString::number(painted)));

        // A hidden indicator does not keep the loop busy.
        window.hide();
        QVERIFY(!indicator->isAnimating());
    }

    void servicesLiveAsLongAsTheWindow()
    {
        test::TempAppDir dir;
        auto window = std::make_unique<QMainWindow>();
        auto services = test::makeTestPlatformServices(dir.path());
        QPointer<QObject> reachability = services.networkReachability.get();
        auto scannersGone = std::make_shared<bool>(false);
        services.barcodeScanners = std::make_unique<TrackedScannerFactory>(scannersGone);
        runApp(*window, std::move(services));
        QVERIFY(reachability && !*scannersGone);
        window.reset();
        QVERIFY(!reachability && *scannersGone);
    }
};

QTEST_MAIN(TestAppEntry)
#include "tst_app_entry.moc"
