#pragma once
// The application lifecycle for tests: reports whatever the test says.

#include "platform/app_lifecycle.h"

namespace kr {

class FakeAppLifecycle final : public AppLifecycle {
    Q_OBJECT
public:
    using AppLifecycle::AppLifecycle;

    void report(AppLifecycleState state) { Q_EMIT changed(state); }
};

} // namespace kr
