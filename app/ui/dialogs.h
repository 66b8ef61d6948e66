#pragma once
// Confirmation dialogs awaited from C++: the answer is yes or no, and a
// dismissal (Escape, a press outside) is no. They are dialog routes of the
// navigator, so tests answer them through the route's model.

#include "ui/navigator.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <vector>

namespace kr {

// One line of a dialog's content, for dialogs that show more than a sentence.
struct DialogLine {
    QString text;
    bool heading = false;
    // Space above the line, in pixels.
    int gapBefore = 0;
};

struct Confirmation {
    // Kebab-case route name ("remove-offline-access").
    QString routeName;
    QString title;
    QString text;
    QString cancelLabel = QStringLiteral("Cancel");
    QString confirmLabel = QStringLiteral("OK");
    // Draws the confirming button in the error colour.
    bool destructive = false;
    // Shown in place of `text`, top to bottom, when not empty.
    std::vector<DialogLine> lines{};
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
    // {"text", "heading", "gapBefore"} per line; empty for a plain text.
    Q_PROPERTY(QVariantList lines READ lines CONSTANT)
    // An empty cancel label leaves the confirming button alone (a notice).
    Q_PROPERTY(bool hasCancel READ hasCancel CONSTANT)
    // What the dialog's width is measured on: the text, or its longest line.
    Q_PROPERTY(QString widestText READ widestText CONSTANT)

public:
    explicit ConfirmationDialogModel(Confirmation confirmation, QObject *parent = nullptr);

    QString title() const { return _confirmation.title; }
    QString text() const { return _confirmation.text; }
    QString cancelLabel() const { return _confirmation.cancelLabel; }
    QString confirmLabel() const { return _confirmation.confirmLabel; }
    bool destructive() const { return _confirmation.destructive; }
    QVariantList lines() const;
    bool hasCancel() const { return !_confirmation.cancelLabel.isEmpty(); }
    QString widestText() const;

    Q_INVOKABLE void answer(bool yes);

private:
    Confirmation _confirmation;
};

// Opens the dialog and waits for the answer. False at once without a navigator.
QCoro::Task<bool> confirm(QPointer<Navigator> navigator, Confirmation confirmation);
// A notice with one button (`label`) that closes it; ends when it closed.
QCoro::Task<void> showNotice(QPointer<Navigator> navigator, QString routeName, QString title, QString text,
                         QString label = QStringLiteral("Close"));

} // namespace kr
