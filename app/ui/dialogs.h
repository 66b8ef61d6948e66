#pragma once
// Confirmation dialogs awaited from C++: the answer is yes or no, and a
// dismissal (Escape, a press outside) is no. They are dialog routes of the
// navigator, so tests answer them through the route's model.

#include "ui/navigator.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

namespace kr {

struct Confirmation {
    // Kebab-case route name ("remove-offline-access").
    QString routeName;
    QString title;
    QString text;
    QString cancelLabel = QStringLiteral("Cancel");
    QString confirmLabel = QStringLiteral("OK");
    // Draws the confirming button in the error colour.
    bool destructive = false;
};

class ConfirmationDialogModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Confirmation dialogs are opened from C++.")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
    Q_PROPERTY(QString confirmLabel READ confirmLabel CONSTANT)
    Q_PROPERTY(bool destructive READ destructive CONSTANT)

public:
    explicit ConfirmationDialogModel(Confirmation confirmation, QObject *parent = nullptr);

    QString title() const { return _confirmation.title; }
    QString text() const { return _confirmation.text; }
    QString cancelLabel() const { return _confirmation.cancelLabel; }
    QString confirmLabel() const { return _confirmation.confirmLabel; }
    bool destructive() const { return _confirmation.destructive; }

    Q_INVOKABLE void answer(bool yes);

private:
    Confirmation _confirmation;
};

// Opens the dialog and waits for the answer. False at once without a navigator.
QCoro::Task<bool> confirm(QPointer<Navigator> navigator, Confirmation confirmation);

} // namespace kr
