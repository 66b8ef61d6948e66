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
        QPointer<QObject> scanner = services.barcodeScanner.get();
        runApp(*window, std::move(services));
        QVERIFY(reachability && scanner);
        window.reset();
        QVERIFY(!reachability && !scanner);
    }
};

QTEST_MAIN(TestAppEntry)
#include "tst_app_entry.moc"
