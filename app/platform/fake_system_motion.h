#pragma once
// The system's reduced-motion setting for tests: whatever the test says.

#include "platform/system_motion.h"

namespace kr {

class FakeSystemMotionSetting final : public SystemMotionSetting {
public:
    using SystemMotionSetting::SystemMotionSetting;

    std::optional<bool> reduceMotion() const override { return _reduceMotion; }
    void set(std::optional<bool> reduceMotion)
    {
        _reduceMotion = reduceMotion;
        Q_EMIT changed();
    }

private:
    std::optional<bool> _reduceMotion;
};

} // namespace kr
