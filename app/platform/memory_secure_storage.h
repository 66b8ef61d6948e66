#pragma once
// In-memory secure storage for tests: entries keyed by (location, account,
// key), with failures that tests can inject per operation.

#include "core/errors.h"
#include "platform/secure_storage.h"

#include <functional>
#include <map>
#include <utility>

namespace kr {

class InMemorySecureStorage final : public SecureStorage {
public:
    enum class Operation { read, write, remove };
    // Return a PlatformError to fail the operation, or nothing to let it run.
    using FailureHook = std::function<std::optional<PlatformError>(Operation, const std::string &key,
                                                                   const SecureStorageOptions &)>;

    QCoro::Task<std::optional<std::string>> read(std::string key, SecureStorageOptions options) override;
    QCoro::Task<void> write(std::string key, std::string value, SecureStorageOptions options) override;
    QCoro::Task<void> remove(std::string key, SecureStorageOptions options) override;

    void setFailureHook(FailureHook hook) { _failureHook = std::move(hook); }
    // Direct access for assertions and fixtures.
    std::optional<std::string> peek(const std::string &key, const SecureStorageOptions &options = {}) const;
    void put(const std::string &key, const std::string &value, const SecureStorageOptions &options = {});
    size_t size() const { return _entries.size(); }
    int writeCount() const { return _writes; }

private:
    using EntryKey = std::pair<std::string, std::string>;
    static EntryKey entryKey(const std::string &key, const SecureStorageOptions &options);
    void failIfHooked(Operation operation, const std::string &key, const SecureStorageOptions &options) const;

    std::map<EntryKey, std::string> _entries;
    FailureHook _failureHook;
    int _writes = 0;
};

} // namespace kr
