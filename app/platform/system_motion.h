#pragma once
// Whether the system asks applications to reduce motion: macOS's
// accessibility "Reduce motion", GNOME's animations switch on Linux.

#include <QObject>

#include <memory>
#include <optional>

namespace kr {

class SystemMotionSetting : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Empty when this system does not say.
    virtual std::optional<bool> reduceMotion() const = 0;

Q_SIGNALS:
    // The system's answer may have changed.
    void changed();
};

// This platform's source; one that never answers where the platform has none.
std::unique_ptr<SystemMotionSetting> createSystemMotionSetting();

} // namespace kr
