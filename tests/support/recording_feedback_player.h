#pragma once
// Stands in for the scanner page's tones and haptics: records what the page
// asks it to play, in order.

#include "scan/scanner_feedback.h"

#include <string>
#include <vector>

namespace kr::test {

class RecordingFeedbackPlayer final : public ScannerFeedbackPlayer {
public:
    QCoro::Task<void> playScanFeedback(ScanStatus status) override
    {
        played.push_back(std::string(writtenForm(status)));
        co_return;
    }
    QCoro::Task<void> playSelectionTick() override
    {
        played.push_back("tick");
        co_return;
    }
    QCoro::Task<void> playWelcome() override
    {
        played.push_back("welcome");
        co_return;
    }
    QCoro::Task<void> dispose() override
    {
        disposed = true;
        co_return;
    }

    // Status names ("accepted", ...), "tick" and "welcome".
    std::vector<std::string> played;
    bool disposed = false;
};

} // namespace kr::test
