#pragma once
// Secure storage over QtKeychain: the keychain on macOS, the Secret Service on
// Linux. Each (account, key) is its own entry; there is no plain-file fallback.

#include "platform/secure_storage.h"

#include <QString>

namespace kr {

class KeychainSecureStorage final : public SecureStorage {
public:
    // Every entry's service name starts with `serviceName`; tests pass a name
    // of their own to stay apart from the station's entries.
    explicit KeychainSecureStorage(QString serviceName = QStringLiteral("korimbet_raruze"));

    QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) override;
    QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) override;
    QCoro::Task<void> remove(std::string key, SecureStorageOptions options) override;

    // The keychain service an entry lives under: the default account and every
    // named account are different services, and so is the data-protection
    // keychain's copy of each.
    QString serviceFor(const SecureStorageOptions &options) const;

private:
    QString _serviceName;
};

} // namespace kr
