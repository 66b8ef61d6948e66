#pragma once
// The platform's directories the application keeps its files in.

#include <QString>

#include <optional>

namespace kr {

class PlatformDirectories {
public:
    virtual ~PlatformDirectories() = default;
    // The application-support directory (the database files live there),
    // created when missing. PlatformError when it cannot be created.
    virtual QString applicationSupportDirectory() = 0;
};

// The platform's application-data location (Application Support on macOS,
// XDG data on Linux), or an explicit directory: tests pass a temporary one.
class QtPlatformDirectories final : public PlatformDirectories {
public:
    explicit QtPlatformDirectories(std::optional<QString> applicationSupportDirectory = std::nullopt);

    QString applicationSupportDirectory() override;

private:
    std::optional<QString> _applicationSupportDirectory;
};

} // namespace kr
