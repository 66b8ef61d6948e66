#pragma once
// The operator's bearer token in secure storage, under an account name that
// names the backend. Writes and deletions run one after another in call order;
// a failed one reaches its caller and does not hold up the next.

#include "core/async.h"
#include "platform/secure_storage.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace kr {

inline constexpr char kScannerTokenRecoveryRequiredMessage[] =
    "Sign in again to restore this Mac\u2019s connection. Saved scans are retained.";

class ScannerTokenStore {
public:
    static constexpr char tokenKey[] = "scanner_bearer_token";
    static constexpr char accountPrefix[] = "korimbet_raruda_auth:";

    // `baseUrl` is the backend base URL, or "local" for a station without a backend.
    ScannerTokenStore(SecureStorage &storage, std::string baseUrl);
    ScannerTokenStore(const ScannerTokenStore &) = delete;
    ScannerTokenStore &operator=(const ScannerTokenStore &) = delete;

    // "korimbet_raruda_auth:" + the base URL without its trailing slashes.
    static std::string accountName(std::string_view baseUrl);

    // Not ordered against pending writes.
    QCoro::Task<std::optional<std::string>> read();
    // None deletes the entry.
    QCoro::Task<void> write(std::optional<std::string> token);
    QCoro::Task<void> clear();
    // The same key under the storage's default account, where older builds kept it.
    QCoro::Task<std::optional<std::string>> readLegacy();

    const SecureStorageOptions &macOptions() const { return _macOptions; }
    const SecureStorageOptions &legacyOptions() const { return _legacyOptions; }

private:
    SecureStorage &_storage;
    SecureStorageOptions _macOptions;
    SecureStorageOptions _legacyOptions;
    SerialQueue _ready;
};

} // namespace kr
