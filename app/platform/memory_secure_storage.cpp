/*
 * Keeps secrets in a map under a pair of location and key. The coroutine operations consult the
 * failure hook before they touch the map, so an injected failure leaves entries and write count as
 * they were. peek and put skip the hook, which lets a test inspect or seed entries while failures
 * are armed.
 */
#include "platform/memory_secure_storage.h"

namespace kr {

InMemorySecureStorage::EntryKey InMemorySecureStorage::entryKey(const std::string &key,
                                                                const SecureStorageOptions &options)
{
    // The default account is kept apart from every named one, and the
    // data-protection keychain is a store of its own.
    std::string location = options.accountName ? "account:" + *options.accountName : std::string("default");
    // Account "a" gives "account:a", or "account:a|data-protection" with the flag set; without an
    // account the location starts with "default".
    if (options.useDataProtectionKeychain)
        location += "|data-protection";
    return {std::move(location), key};
}

void InMemorySecureStorage::failIfHooked(Operation operation, const std::string &key,
                                         const SecureStorageOptions &options) const
{
    if (!_failureHook)
        return;
    if (auto failure = _failureHook(operation, key, options))
        throw *failure;
}

QCoro::Task<std::optional<std::string>> InMemorySecureStorage::read(std::string key, SecureStorageOptions options)
{
    failIfHooked(Operation::read, key, options);
    co_return peek(key, options);
}

QCoro::Task<void> InMemorySecureStorage::write(std::string key, std::string value, SecureStorageOptions options)
{
    failIfHooked(Operation::write, key, options);
    // Counts writes that passed the hook, overwrites included; put does not count.
    ++_writes;
    _entries[entryKey(key, options)] = std::move(value);
    co_return;
}

QCoro::Task<void> InMemorySecureStorage::remove(std::string key, SecureStorageOptions options)
{
    failIfHooked(Operation::remove, key, options);
    // Erasing a missing key does nothing, so remove succeeds then too.
    _entries.erase(entryKey(key, options));
    co_return;
}

std::optional<std::string> InMemorySecureStorage::peek(const std::string &key,
                                                       const SecureStorageOptions &options) const
{
    const auto it = _entries.find(entryKey(key, options));
    if (it == _entries.end())
        return std::nullopt;
    return it->second;
}

void InMemorySecureStorage::put(const std::string &key, const std::string &value, const SecureStorageOptions &options)
{
    _entries[entryKey(key, options)] = value;
}

} // namespace kr
