#pragma once
// The "Manual input" field of the External tab. A typed ticket code is
// checked before it is sent: a KVR code with a wrong check symbol, or of a
// newer format, is refused in the field (the text stays for correction) and
// the page plays the error tone; anything else is submitted as typed and the
// field is emptied.

#include "screens/scanner/scanner_input.h"

#include <QObject>
#include <QString>

#include <functional>

namespace kr {

class ManualInputField final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Shown as the field's error text; empty when there is none.
    Q_PROPERTY(QString rejection READ rejection NOTIFY rejectionChanged)

public:
    ManualInputField(SubmitScan submit, std::function<void()> onRejected, QObject *parent = nullptr);

    QString text() const { return _text; }
    // A change of the text clears a shown rejection.
    void setText(const QString &text);
    QString rejection() const { return _rejection; }

    // The Enter key and the send button, with the field's current text.
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void textChanged();
    void rejectionChanged();

private:
    void setRejection(const QString &rejection);

    SubmitScan _submit;
    std::function<void()> _onRejected;
    QString _text;
    QString _rejection;
};

} // namespace kr
