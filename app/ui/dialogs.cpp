#include "ui/dialogs.h"

#include "ui/qml_module.h"

namespace kr {

ConfirmationDialogModel::ConfirmationDialogModel(Confirmation confirmation, QObject *parent)
    : PageModel(parent), _confirmation(std::move(confirmation))
{
}

void ConfirmationDialogModel::answer(bool yes)
{
    finish(yes);
}

QCoro::Task<bool> confirm(QPointer<Navigator> navigator, Confirmation confirmation)
{
    if (!navigator)
        co_return false;
    QString routeName = confirmation.routeName;
    const QVariant answer = co_await navigator->push(
        RouteRequest::dialog(std::move(routeName), qmlFile(QStringLiteral("ui/ConfirmationDialog.qml")),
                          std::make_unique<ConfirmationDialogModel>(std::move(confirmation))));
    // A dismissal ends the route without a result.
    co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

} // namespace kr
