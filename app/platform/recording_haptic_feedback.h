#pragma once
// Haptics for tests: records every pulse as "medium impact", "heavy impact" or
// "selection click"; once told to fail, every pulse is still recorded and then
// fails with a PlatformError.

#include "platform/haptic_feedback.h"

#include <string>
#include <vector>

namespace kr {

class RecordingHapticFeedback final : public HapticFeedback {
public:
    QCoro::Task<void> mediumImpact() override;
    QCoro::Task<void> heavyImpact() override;
    QCoro::Task<void> selectionClick() override;

    void setFailing(bool failing) { _failing = failing; }
    const std::vector<std::string> &pulses() const { return _pulses; }
    void clearPulses() { _pulses.clear(); }

private:
    QCoro::Task<void> record(std::string pulse);

    std::vector<std::string> _pulses;
    bool _failing = false;
};

} // namespace kr
