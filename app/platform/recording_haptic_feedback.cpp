/*
 * The three pulse methods hand their fixed text to one coroutine, which appends it to the log
 * before it looks at the failure switch, so the awaiting caller gets a failure as an exception.
 */
#include "platform/recording_haptic_feedback.h"

#include "core/errors.h"

namespace kr {

QCoro::Task<void> RecordingHapticFeedback::mediumImpact()
{
    return record("medium impact");
}

QCoro::Task<void> RecordingHapticFeedback::heavyImpact()
{
    return record("heavy impact");
}

QCoro::Task<void> RecordingHapticFeedback::selectionClick()
{
    return record("selection click");
}

QCoro::Task<void> RecordingHapticFeedback::record(std::string pulse)
{
    _pulses.push_back(pulse);
    if (_failing)
        throw PlatformError("haptic_failed", "The " + pulse + " pulse failed.");
    co_return;
}

} // namespace kr
