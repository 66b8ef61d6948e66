#pragma once
// Hands a scanner session's owed uploads to the platform's background
// transfer service, where there is one, and takes their results back when
// the application returns. This platform has none: nothing is scheduled,
// nothing comes back, and every operation completes at once.

#include "core/json.h"
#include "core/raruda_models.h"
#include "core/session_records.h"

#include <QCoroTask>

#include <functional>
#include <string>
#include <vector>

namespace kr {

class LocalDatabase;
class ScannerApi;

class IosBackgroundUploader {
public:
    // True while the work still belongs to the scope that handed it over.
    using ScopeCheck = std::function<bool()>;
    // Backend outcomes of a session's background uploads.
    using OutcomeSink = std::function<QCoro::Task<void>(std::string sessionUuid, std::vector<Json> outcomes)>;

    // Whether the session's uploads were handed over.
    QCoro::Task<bool> schedule(ScannerApi *api, LocalDatabase *database, DeviceIdentity device,
                               ScannerSession session, ScopeCheck stillValid) const;
    // Applies what finished in the background through the sink.
    QCoro::Task<void> reconcile(LocalDatabase *database, ScopeCheck scopeCurrent, OutcomeSink sink) const;
    // Drops every scheduled upload (the account left).
    QCoro::Task<void> cancelAll(LocalDatabase *database) const;
};

} // namespace kr
