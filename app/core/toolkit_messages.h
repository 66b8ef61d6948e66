#pragma once
// The UI toolkit's errors that no user sees: warnings and critical messages
// of Qt and of the QML engine (type errors, failed bindings, components that
// do not load) reach the crash-report client of the thread that logged them,
// through the process's message handler. The application's own log lines
// carry their source file (the library is built with the message context)
// and stay logs.

#include <QtGlobal>

#include <chrono>
#include <map>
#include <string>

class QMessageLogContext;

namespace kr {

struct ToolkitMessage {
    QtMsgType type = QtWarningMsg;
    std::string category;
    std::string text;
    // The QML file's URL for the engine's messages; empty when not known.
    std::string file;
    int line = 0;

    // Said by the QML engine (a view's file, or its JavaScript).
    bool isQml() const;
    // What makes two messages the same one.
    std::string key() const;
};

// Whether a message that the handler saw is the toolkit's, not our own log.
bool isToolkitMessage(QtMsgType type, const QMessageLogContext &context);

// A binding that fails on every frame must send a few reports, not one a
// frame: each message goes out a few times per window, all of them together
// a few dozen times; what is held back is counted into the next report.
class ToolkitMessageLimiter {
public:
    static constexpr int kPerMessage = 3;
    static constexpr int kPerWindow = 20;
    static constexpr std::chrono::seconds kWindow{60};

    struct Decision {
        bool send = false;
        // Of this message and of all others, held back since the last report.
        int heldBack = 0;
        int othersHeldBack = 0;
    };
    // `now` on a monotonic clock.
    Decision admit(const std::string &key, std::chrono::microseconds now);

private:
    struct Window {
        std::chrono::microseconds start{0};
        int sent = 0;
        int heldBack = 0;
    };
    std::map<std::string, Window> _messages;
    Window _all;
};

// Puts the handler in front of the one in place; done once per process.
// Every message still reaches the handler that was there before.
void installToolkitMessageHandler();

} // namespace kr
