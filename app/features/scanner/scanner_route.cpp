#include "features/scanner/scanner_route.h"

#include "features/scanner/scan_controller.h"
#include "ui/placeholder_page_model.h"
#include "ui/qml_module.h"

namespace kr {

// Until the scanner page exists: a page that names the event and keeps its
// scan engine while open.
RouteRequest scannerRoute(EventSummary event, std::shared_ptr<ScanController> scanController, ScreenServices screens)
{
    Q_UNUSED(screens);
    auto model = std::make_unique<PlaceholderPageModel>(PlaceholderPageModel::Content{
        .title = QString::fromStdString(event.name()),
        .message = QStringLiteral("Scanning for %1 (%2) is not available on this screen yet.")
                       .arg(QString::fromStdString(event.name()), QString::fromStdString(event.venueSummary())),
        .holds = std::move(scanController)});
    return RouteRequest::page(QString::fromLatin1(kScannerRouteName), qmlFile(QStringLiteral("ui/PlaceholderPage.qml")),
                              std::move(model));
}

} // namespace kr
