#pragma once
// The application package's version and build number.

#include <string>
#include <utility>

namespace kr {

class PackageInfo {
public:
    virtual ~PackageInfo() = default;
    // "1.0.0"
    virtual std::string version() const = 0;
    // "100004"
    virtual std::string buildNumber() const = 0;
};

// The values this build was configured with.
class BuildPackageInfo final : public PackageInfo {
public:
    std::string version() const override;
    std::string buildNumber() const override;
};

// Fixed values for tests.
class FixedPackageInfo final : public PackageInfo {
public:
    FixedPackageInfo(std::string version, std::string buildNumber)
        : _version(std::move(version)), _buildNumber(std::move(buildNumber))
    {
    }
    std::string version() const override { return _version; }
    std::string buildNumber() const override { return _buildNumber; }

private:
    std::string _version;
    std::string _buildNumber;
};

} // namespace kr
