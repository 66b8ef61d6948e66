/*
 * Builds the route that opens the scanner page: it checks for the services the page cannot do
 * without, gathers the model's dependencies and pairs the finished model with its QML view. A
 * second function binds the screen services in advance, so that a page can build the route later
 * from just an event and its engine.
 */
#include "screens/scanner/scanner_route.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "screens/scanner/scanner_page_model.h"
#include "platform/platform_services.h"
#include "ui/qml_module.h"

#include <QGuiApplication>
#include <QScreen>

namespace kr {

RouteRequest scannerRoute(EventSummary event, std::shared_ptr<ScanController> scanController, ScreenServices screens)
{
    PlatformServices *platform = screens.platform;
    // Checked before the arguments are moved and a camera reader is created, so a refusal has
    // built nothing of the page.
    if (!platform || !platform->barcodeScanners || !scanController)
        throw StateError("The scanner page cannot open without its services.");
    // The feedback player needs both sound and haptics; with either missing the page gets null.
    // The clock is held by reference and must outlive the page.
    ScannerPageModel::Dependencies dependencies{
        .event = std::move(event),
        .scanController = std::move(scanController),
        .appController = screens.controller,
        .ui = screens.ui,
        .reader = platform->barcodeScanners->create(CameraFacing::back),
        .feedbackPlayer = platform->audioPlayback && platform->hapticFeedback
                              ? std::make_unique<AssetScannerFeedbackPlayer>(*platform->audioPlayback,
                                                                             *platform->hapticFeedback)
                              : nullptr,
        .lifecycle = platform->appLifecycle.get(),
        .clock = screens.clock ? *screens.clock : Clock::system(),
    };
    // Without a primary screen the size stays a default QSizeF, which Qt treats as invalid.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        dependencies.screenSize = screen->size();
    return RouteRequest::page(QString::fromLatin1(kScannerRouteName),
                              qmlFile(QStringLiteral("screens/scanner/ScannerPage.qml")),
                              std::make_unique<ScannerPageModel>(std::move(dependencies)));
}

std::function<RouteRequest(EventSummary, std::shared_ptr<ScanController>)> scannerRouteFor(ScreenServices screens)
{
    return [screens](EventSummary event, std::shared_ptr<ScanController> scanController) {
        return scannerRoute(std::move(event), std::move(scanController), screens);
    };
}

} // namespace kr
