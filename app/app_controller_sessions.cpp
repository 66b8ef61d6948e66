// Scanner sessions: preparing the scanner of an event, joining and leaving
// LAN sessions, and the station's scanner name.

#include "app_controller.h"

#include "core/participant_label.h"

namespace kr {

QCoro::Task<std::optional<std::string>> AppController::suggestedParticipantLabel()
{
    const auto alive = _liveness.watch();
    std::optional<std::string> saved = co_await _database.loadParticipantLabel();
    alive.ensureAlive();
    if (saved && !validateParticipantLabel(*saved))
        co_return saved;
    std::string fromAccount = normalizeParticipantLabel(_authSession ? _authSession->displayName() : std::string());
    if (!validateParticipantLabel(fromAccount))
        co_return fromAccount;
    co_return std::nullopt;
}

} // namespace kr
