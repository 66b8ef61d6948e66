#pragma once
// The "Scanner input" field of the External tab. A keyboard scanner types the
// code and ends it with Enter: only Enter submits, whatever the timing. The
// field is emptied at once and takes the keyboard focus back when the
// submission has ended, so the scanner's next code lands in it again.

#include "core/async.h"
#include "screens/scanner/scanner_input.h"

#include <QObject>
#include <QString>

namespace kr {

class KeyboardScannerInput final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Whether the field has the keyboard focus; the view reports changes.
    Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)
    // The field's tab is shown; only then does it take the focus.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    explicit KeyboardScannerInput(SubmitScan submit, QObject *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    bool focused() const { return _focused; }
    void setFocused(bool focused);
    bool active() const { return _active; }
    // Becoming active takes the focus; becoming inactive gives it up.
    void setActive(bool active);

    // The Enter key: submits the trimmed text, unless it is blank.
    Q_INVOKABLE void submit();
    // Gives the field the keyboard focus while it is active.
    Q_INVOKABLE void requestFocus();
    void releaseFocus();

Q_SIGNALS:
    void textChanged();
    void focusedChanged();
    void activeChanged();
    // The view gives the field the keyboard focus, or takes it away.
    void focusRequested();
    void focusReleased();

private:
    QCoro::Task<void> submitAndRefocus(std::string code);

    SubmitScan _submit;
    QString _text;
    bool _focused = false;
    bool _active = true;
    LivenessGuard _alive;
};

} // namespace kr
