#pragma once
// Haptic pulses that go with scan feedback: impacts of two strengths and the
// light click of moving through a list.

#include <QCoroTask>

namespace kr {

class HapticFeedback {
public:
    virtual ~HapticFeedback() = default;
    virtual QCoro::Task<void> mediumImpact() = 0;
    virtual QCoro::Task<void> heavyImpact() = 0;
    virtual QCoro::Task<void> selectionClick() = 0;
};

// A desktop station has no haptic engine: every pulse succeeds and does nothing.
class NoHapticFeedback final : public HapticFeedback {
public:
    QCoro::Task<void> mediumImpact() override { co_return; }
    QCoro::Task<void> heavyImpact() override { co_return; }
    QCoro::Task<void> selectionClick() override { co_return; }
};

} // namespace kr
