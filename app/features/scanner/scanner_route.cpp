/*
 * Gathers what the scanner page model needs, pushes the page and stays suspended until its route
 * closes. The model owns the barcode reader and the feedback player, while the platform services
 * are borrowed by pointer. The coroutine keeps its own share of the scan controller throughout and
 * gives it up at the end.
 */
#include "features/scanner/scanner_route.h"

#include "app_controller.h"
#include "features/scanner/scanner_page_model.h"
#include "ui/qml_module.h"

#include <QGuiApplication>
#include <QScreen>

namespace kr {

QCoro::Task<void> scannerRoute(EventSummary event, std::shared_ptr<ScanController> scanController,
                               QPointer<AppController> appController, ScannerPageServices services)
{
    // Only these three are required. Without both audio and haptics there is no feedback player,
    // and without a clock the system clock is used.
    if (!services.ui.navigator || !services.barcodeScanners || !scanController)
        throw StateError("The scanner page cannot open without its services.");
    ScannerPageModel::Dependencies dependencies{
        .event = std::move(event),
        .scanController = scanController,
        .appController = appController,
        .ui = services.ui,
        .reader = services.barcodeScanners->create(CameraFacing::back),
        .feedbackPlayer = services.audio && services.haptics
                              ? std::make_unique<AssetScannerFeedbackPlayer>(*services.audio, *services.haptics)
                              : nullptr,
        .lifecycle = services.lifecycle,
        .clock = services.clock ? *services.clock : Clock::system(),
    };
    // With no primary screen, screenSize keeps its default.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        dependencies.screenSize = screen->size();
    auto model = std::make_unique<ScannerPageModel>(std::move(dependencies));
    QPointer<Navigator> navigator = services.ui.navigator;
    co_await navigator->push(RouteRequest::page(QString::fromLatin1(ScannerPageModel::routeName),
                                                qmlFile(QStringLiteral("features/scanner/ScannerPage.qml")),
                                                std::move(model)));
    // The page is gone; the engine goes with the last of its holders.
    scanController.reset();
}

} // namespace kr
