#pragma once
// The entry of a background worker that a platform's background-task
// scheduler would start to drain owed check-ins while no screen is open.
// The desktop program registers no scheduler, so nothing ever starts it
// here, and the drain itself is not part of this build: the foreground sync
// delivers everything.

#include "core/json.h"

#include <QCoroTask>

#include <string>

namespace kr {

inline constexpr char kBackgroundSyncTaskName[] = "korimbet-background-sync";

// Receives the scheduler's messages.
class BackgroundSyncTaskApi {
public:
    // The worker's channel is ready; nothing to do.
    void onChannelReady() {}
    // True when nothing is left for the scheduler to retry: any other task
    // name, or a build without a backend. The sync task itself answers
    // false (its work is left to the foreground sync).
    QCoro::Task<bool> executeTask(std::string taskName, Json inputData);
};

// The worker's entry point. Without a scheduler on this platform it is never
// called and registers nothing.
void backgroundSyncCallbackDispatcher();

} // namespace kr
