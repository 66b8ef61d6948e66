/*
 * Picks the UI toolkit's warnings and errors out of Qt's message stream and passes them to the
 * crash-report client. Once installed, onMessage sees each message, filters it with
 * isToolkitMessage, reports it if the client's options ask for that, and then hands it to the
 * earlier handler. The limiter keeps counts per message key and for all messages together; it has
 * no lock of its own.
 */
#include "core/toolkit_messages.h"

#include "core/crash_report_client.h"

#include <QMessageLogContext>
#include <QString>

#include <mutex>
#include <string_view>

namespace kr {

namespace {

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isQmlSource(std::string_view file)
{
    return file.find(':') != std::string_view::npos || endsWith(file, ".qml") || endsWith(file, ".js") ||
           endsWith(file, ".mjs");
}

} // namespace

bool ToolkitMessage::isQml() const
{
    // rfind from position 0 is a prefix test, so "qml.x" matches and "qmlx" does not.
    return (!file.empty() && isQmlSource(file)) || category == "qml" || category.rfind("qml.", 0) == 0 ||
           category == "js";
}

std::string ToolkitMessage::key() const
{
    return category + '\n' + file + '\n' + std::to_string(line) + '\n' + text;
}

bool isToolkitMessage(QtMsgType type, const QMessageLogContext &context)
{
    if (type != QtWarningMsg && type != QtCriticalMsg)
        return false;
    // Qt's libraries log without a source file; the QML engine names the
    // view; our own code names its C++ file.
    return !context.file || !*context.file || isQmlSource(context.file);
}

ToolkitMessageLimiter::Decision ToolkitMessageLimiter::admit(const std::string &key, std::chrono::microseconds now)
{
    // Only the sent count starts again. heldBack stays until a report carries it away.
    if (now - _all.start >= kWindow) {
        _all.start = now;
        _all.sent = 0;
    }
    // A message whose window has ended starts again; what it held back
    // goes to the next report of any message.
    for (auto it = _messages.begin(); it != _messages.end();) {
        if (now - it->second.start >= kWindow) {
            _all.heldBack += it->second.heldBack;
            it = _messages.erase(it);
        } else {
            ++it;
        }
    }
    auto found = _messages.find(key);
    const bool messageRoom = found == _messages.end() || found->second.sent < kPerMessage;
    if (!messageRoom || _all.sent >= kPerWindow) {
        // A key with no entry is counted in the total and gets no entry, so refused messages do
        // not grow the map.
        ++(found == _messages.end() ? _all.heldBack : found->second.heldBack);
        return {};
    }
    if (found == _messages.end())
        found = _messages.emplace(key, Window{now, 0, 0}).first;
    ++found->second.sent;
    ++_all.sent;
    // Both counts are taken and zeroed, so each held-back message is told once. A message refused
    // because the total was used up can still go out in its own window later, with its count in
    // heldBack.
    return {true, std::exchange(found->second.heldBack, 0), std::exchange(_all.heldBack, 0)};
}

namespace {

QtMessageHandler previousHandler = nullptr;
// A report that logs must not report itself.
thread_local bool handlingMessage = false;

void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!handlingMessage && isToolkitMessage(type, context)) {
        handlingMessage = true;
        try {
            const auto client = CrashReportClient::current();
            if (client && client->options().reportSilentUiErrors)
                client->reportToolkitMessage(ToolkitMessage{type, context.category ? context.category : "",
                                                            text.toStdString(), context.file ? context.file : "",
                                                            context.line});
        } catch (...) {
            // The message itself still goes on below.
        }
        handlingMessage = false;
    }
    // Runs outside the guard, so messages logged while reporting are not reported but still reach
    // the earlier handler.
    if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

void installToolkitMessageHandler()
{
    static std::once_flag once;
    // A second installation would store onMessage as its own previous handler, and every message
    // would then recurse without end.
    std::call_once(once, [] { previousHandler = qInstallMessageHandler(onMessage); });
}

} // namespace kr
