#pragma once
// Secure storage for station processes of multi-station tests: the entries
// live in one JSON file, so a station that is killed and started again finds
// its LAN identity and sealing keys. Test support only: nothing here is secret.

#include "platform/secure_storage.h"

#include <QString>

namespace kr::test {

class FileSecureStorage final : public SecureStorage {
public:
    explicit FileSecureStorage(QString path) : _path(std::move(path)) {}

    QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) override;
    QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) override;
    QCoro::Task<void> remove(std::string key, SecureStorageOptions options) override;

private:
    static std::string entryName(const std::string &key, const SecureStorageOptions &options);
    QString _path;
};

} // namespace kr::test
