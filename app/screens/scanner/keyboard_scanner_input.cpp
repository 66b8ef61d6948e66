/*
 * Holds the text, focus and active state of an input field and hands its trimmed text to the
 * submit callback. The setters signal only real changes, but focus requests and releases are
 * signalled even when the flag already stands, so that the view acts again. Once the callback has
 * ended, requestFocus() is tried, which does nothing if the field has become inactive meanwhile.
 */
#include "screens/scanner/keyboard_scanner_input.h"

#include "core/text.h"

namespace kr {

KeyboardScannerInput::KeyboardScannerInput(SubmitScan submit, QObject *parent)
    : QObject(parent), _submit(std::move(submit))
{
}

void KeyboardScannerInput::setText(const QString &text)
{
    if (text == _text)
        return;
    _text = text;
    Q_EMIT textChanged();
}

void KeyboardScannerInput::setFocused(bool focused)
{
    if (focused == _focused)
        return;
    _focused = focused;
    Q_EMIT focusedChanged();
}

void KeyboardScannerInput::setActive(bool active)
{
    if (active != _active) {
        _active = active;
        Q_EMIT activeChanged();
    }
    if (active)
        requestFocus();
    else
        releaseFocus();
}

void KeyboardScannerInput::requestFocus()
{
    if (!_active)
        return;
    setFocused(true);
    Q_EMIT focusRequested();
}

void KeyboardScannerInput::releaseFocus()
{
    setFocused(false);
    Q_EMIT focusReleased();
}

void KeyboardScannerInput::submit()
{
    std::string code = text::trimWhiteSpace(_text.toStdString());
    // Emptied before the blank test, so that a field holding only spaces is cleared too.
    setText(QString());
    if (code.empty())
        return;
    startDetached(submitAndRefocus(std::move(code)), "submit-scan");
}

QCoro::Task<void> KeyboardScannerInput::submitAndRefocus(std::string code)
{
    // This object may be destroyed during the wait, so its members are used afterwards only if the
    // watch says so.
    auto watch = _alive.watch();
    std::exception_ptr failure;
    try {
        co_await _submit(std::move(code), ScanSource::externalInput);
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive())
        requestFocus();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace kr
