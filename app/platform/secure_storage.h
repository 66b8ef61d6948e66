#pragma once
// Secure key-value storage (the keychain on macOS, the Secret Service on
// Linux). Failures are PlatformError with the platform's code text; there is
// never a fallback to a plain file.

#include <QCoroTask>

#include <optional>
#include <string>

namespace kr {

struct SecureStorageOptions {
    // None: the storage's default account name.
    std::optional<std::string> accountName;
    bool accessibleWhenUnlocked = true;
    bool synchronizable = false;
    bool useDataProtectionKeychain = false;

    bool operator==(const SecureStorageOptions &) const = default;
};

class SecureStorage {
public:
    virtual ~SecureStorage() = default;
    // None when nothing is stored under the key.
    virtual QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) = 0;
    virtual QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) = 0;
    // Removing an absent entry is not a failure.
    virtual QCoro::Task<void> remove(std::string key, SecureStorageOptions options) = 0;
};

} // namespace kr
