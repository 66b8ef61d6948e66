/*
 * Asks a question in a dialog and awaits the answer: confirm pushes a route that carries the
 * model, answer finishes the model with a bool, and that bool comes back as the push's result. A
 * notice takes the same path and ignores the answer.
 */
#include "ui/dialogs.h"

#include "ui/qml_module.h"

namespace kr {

ConfirmationDialogModel::ConfirmationDialogModel(Confirmation confirmation, QObject *parent)
    : PageModel(parent), _confirmation(std::move(confirmation))
{
}

QVariantList ConfirmationDialogModel::lines() const
{
    QVariantList lines;
    for (const DialogLine &line : _confirmation.lines)
        lines.append(QVariantMap{{QStringLiteral("text"), line.text},
                                 {QStringLiteral("heading"), line.heading},
                                 {QStringLiteral("gapBefore"), line.gapBefore}});
    return lines;
}

QString ConfirmationDialogModel::widestText() const
{
    // Width is judged by character count, not by drawn width; on a tie the earlier line stays. The
    // plain text counts only when there are no lines.
    QString widest = _confirmation.lines.empty() ? _confirmation.text : QString();
    for (const DialogLine &line : _confirmation.lines) {
        if (line.text.size() > widest.size())
            widest = line.text;
    }
    return widest;
}

void ConfirmationDialogModel::answer(bool yes)
{
    finish(yes);
}

QCoro::Task<bool> confirm(QPointer<Navigator> navigator, Confirmation confirmation)
{
    // With no navigator nothing can be asked, which counts as a no.
    if (!navigator)
        co_return false;
    // Taken out first, because the call below moves the confirmation into the model and its
    // arguments are evaluated in no fixed order.
    QString routeName = confirmation.routeName;
    const QVariant answer = co_await navigator->push(
        RouteRequest::dialog(std::move(routeName), qmlFile(QStringLiteral("ui/ConfirmationDialog.qml")),
                          std::make_unique<ConfirmationDialogModel>(std::move(confirmation))));
    // A dismissal ends the route without a result.
    co_return answer.typeId() == QMetaType::Bool && answer.toBool();
}

QCoro::Task<void> showNotice(QPointer<Navigator> navigator, QString routeName, QString title, QString text, QString label)
{
    co_await confirm(std::move(navigator), {.routeName = std::move(routeName),
                                            .title = std::move(title),
                                            .text = std::move(text),
                                            .cancelLabel = {},
                                            .confirmLabel = std::move(label)});
}

} // namespace kr
