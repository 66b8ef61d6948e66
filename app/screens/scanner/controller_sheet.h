#pragma once
// What the sheets that load from the application controller share: their
// first load starts once the route is open, and after every wait they change
// their state only while they are still shown.

#include "core/async.h"
#include "ui/navigator.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace kr {

class AppController;

class ControllerSheetModel : public PageModel {
public:
    using PageModel::PageModel;

    // The first load, once the sheet is shown.
    virtual void start() = 0;

protected:
    LivenessGuard::Watch watch() const { return _alive.watch(); }
    // The model lives and its route is still open.
    bool shown(const LivenessGuard::Watch &watch) const;

private:
    LivenessGuard _alive;
};

// Opens the sheet, starts it and waits until it is closed.
QCoro::Task<void> showControllerSheet(QPointer<Navigator> navigator, QString routeName, QString qmlPath,
                                      std::unique_ptr<ControllerSheetModel> model);

// The controller, for operations that run later; a StateError once it is gone.
std::function<AppController *()> controllerHandle(AppController &controller);

} // namespace kr
