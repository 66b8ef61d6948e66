#pragma once
// The passcode sheet of the sign-in page: the passcode field, "Verify and
// continue" and "Resend OTP". The page hands it two callbacks; each answers
// no text for success or the sentence to show. The sheet closes with true
// once a passcode was verified and with false from its close button; while
// a verification or a resend runs, nothing closes it.

#include "core/async.h"
#include "ui/page_model.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace kr {

class TokenVerificationSheetModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The passcode sheet is opened by the sign-in page.")

    Q_PROPERTY(QString passcode READ passcode NOTIFY changed)
    Q_PROPERTY(QString identifierLabel READ identifierLabel CONSTANT)
    Q_PROPERTY(bool demoMode READ demoMode CONSTANT)
    Q_PROPERTY(QString intro READ intro CONSTANT)
    Q_PROPERTY(bool verifying READ verifying NOTIFY changed)
    Q_PROPERTY(bool resending READ resending NOTIFY changed)
    // Neither a verification nor a resend runs.
    Q_PROPERTY(bool idle READ idle NOTIFY changed)
    Q_PROPERTY(QString fieldError READ fieldError NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)

public:
    // Passcode in (trimmed), none for success or the text to show.
    using Verify = std::function<QCoro::Task<std::optional<QString>>(QString passcode)>;
    using Resend = std::function<QCoro::Task<std::optional<QString>>()>;

    TokenVerificationSheetModel(QString initialPasscode, QString identifierLabel, bool demoMode, Verify verify,
                                Resend resend, QObject *parent = nullptr);
    ~TokenVerificationSheetModel() override;

    QString passcode() const { return _passcode; }
    QString identifierLabel() const { return _identifierLabel; }
    bool demoMode() const { return _demoMode; }
    QString intro() const;
    bool verifying() const { return _verifying; }
    bool resending() const { return _resending; }
    bool idle() const { return !_verifying && !_resending; }
    QString fieldError() const { return _fieldError.value_or(QString()); }
    QString statusMessage() const { return _statusMessage.value_or(QString()); }
    bool statusIsError() const { return _statusIsError; }

    // Typing clears a shown field error.
    Q_INVOKABLE void setPasscode(const QString &text);
    // "Verify and continue", and the done key while nothing runs.
    Q_INVOKABLE void verify();
    Q_INVOKABLE void resend();
    // The close button: closes with false while nothing runs.
    Q_INVOKABLE void close();

    QCoro::Task<void> verifyNow();
    QCoro::Task<void> resendNow();

Q_SIGNALS:
    void changed();
    // The passcode field takes focus (and, after a resend, shows the new empty text).
    void focusPasscode();

private:
    void _notify();

    QString _passcode;
    QString _identifierLabel;
    bool _demoMode;
    Verify _verify;
    Resend _resend;
    bool _verifying = false;
    bool _resending = false;
    std::optional<QString> _fieldError;
    std::optional<QString> _statusMessage;
    bool _statusIsError = false;
    LivenessGuard _liveness;
};

} // namespace kr
