#pragma once
// Keeps an open scanner session alive while the application is in the
// background, where the platform offers a way to. This platform offers
// none: every operation completes at once and does nothing, and the two that
// answer give no answer, so callers keep what they knew.

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

class BackgroundProtection {
public:
    // The number of check-ins still to be delivered changed.
    QCoro::Task<void> updatePendingCount(int64_t undelivered) const;
    // Whether protection is active; none when the platform cannot tell.
    QCoro::Task<std::optional<bool>> status() const;
    // Asks for protection while a scanner session of the event is open;
    // whether it was granted, none when the platform cannot tell.
    QCoro::Task<std::optional<bool>> begin(std::string eventName, int64_t undelivered) const;
    QCoro::Task<void> end() const;
};

} // namespace kr
