/*
 * Passes typed text through parseKvr() and either keeps it beside a rejection text or hands it to
 * the submit callback. Text and rejection are tied: setText() drops the rejection on a real
 * change, so a refusal stands until the text is edited.
 */
#include "screens/scanner/manual_input_field.h"

#include "core/async.h"
#include "core/kvr.h"

namespace kr {

ManualInputField::ManualInputField(SubmitScan submit, std::function<void()> onRejected, QObject *parent)
    : QObject(parent), _submit(std::move(submit)), _onRejected(std::move(onRejected))
{
}

void ManualInputField::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    Q_EMIT textChanged();
    setRejection(QString());
}

void ManualInputField::setRejection(const QString &rejection)
{
    if (rejection == _rejection)
        return;
    _rejection = rejection;
    Q_EMIT rejectionChanged();
}

void ManualInputField::submit()
{
    std::string typed = _text.toStdString();
    switch (parseKvr(typed).status()) {
    case KvrParseStatus::badCheckSymbol:
        // Submitting the same refused code again leaves the rejection text equal, so
        // rejectionChanged stays silent, yet _onRejected still runs each time.
        setRejection(QStringLiteral("Check code failed — re-enter the code."));
        if (_onRejected)
            _onRejected();
        return;
    case KvrParseStatus::unsupportedVersion:
        setRejection(QStringLiteral("Newer ticket format — update Korimbet Raruze to scan it."));
        if (_onRejected)
            _onRejected();
        return;
    case KvrParseStatus::ok:
    case KvrParseStatus::notKvr:
        break;
    }
    // The typed text was copied above, so emptying the field here does not touch what is sent.
    setRejection(QString());
    setText(QString());
    // Not awaited: the page drops blank text and reports its own failures.
    startDetached(_submit(std::move(typed), ScanSource::manualInput), "submit-scan");
}

} // namespace kr
