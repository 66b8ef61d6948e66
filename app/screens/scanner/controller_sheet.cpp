/*
 * Opens a sheet around a model handed over to the navigator, starts its first load and waits for
 * the close. It also supplies the check and the controller handle such models use after waits.
 */
#include "screens/scanner/controller_sheet.h"

#include "controller/app_controller.h"
#include "core/errors.h"
#include "ui/qml_module.h"

namespace kr {

bool ControllerSheetModel::shown(const LivenessGuard::Watch &watch) const
{
    return watch.alive() && route() && route()->isActive();
}

QCoro::Task<void> showControllerSheet(QPointer<Navigator> navigator, QString routeName, QString qmlPath,
                                      std::unique_ptr<ControllerSheetModel> model)
{
    if (!navigator)
        co_return;
    // The model is moved away by the push, so a QPointer follows it and turns null if it is
    // destroyed.
    const QPointer<ControllerSheetModel> sheet(model.get());
    auto closed = navigator->push(RouteRequest::sheet(routeName, qmlFile(qmlPath), std::move(model)));
    // The route is open by now, so the first answer finds the sheet shown.
    if (sheet)
        sheet->start();
    co_await std::move(closed);
}

std::function<AppController *()> controllerHandle(AppController &controller)
{
    return [app = QPointer<AppController>(&controller)] {
        if (!app)
            throw StateError("The station is closing.");
        return app.data();
    };
}

} // namespace kr
