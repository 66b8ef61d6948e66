/*
 * Reads go straight to the secure storage, while writing and clearing pass through one queue, so a
 * read can return the value from before a write still waiting there. Two option sets, alike but
 * for the account name, choose between this backend's entry and the default account's.
 */
#include "data/scanner_token_store.h"

namespace kr {

ScannerTokenStore::ScannerTokenStore(SecureStorage &storage, std::string baseUrl) : _storage(storage)
{
    _macOptions.accountName = accountName(baseUrl);
    _macOptions.accessibleWhenUnlocked = true;
    _macOptions.synchronizable = false;
    _macOptions.useDataProtectionKeychain = false;
    _legacyOptions = _macOptions;
    _legacyOptions.accountName = std::nullopt;
}

std::string ScannerTokenStore::accountName(std::string_view baseUrl)
{
    // A base URL ending in one slash, two or none gives the same name, so its spelling does not
    // hide a stored token.
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.remove_suffix(1);
    return accountPrefix + std::string(baseUrl);
}

QCoro::Task<std::optional<std::string>> ScannerTokenStore::read()
{
    return _storage.read(tokenKey, _macOptions);
}

QCoro::Task<std::optional<std::string>> ScannerTokenStore::readLegacy()
{
    return _storage.read(tokenKey, _legacyOptions);
}

QCoro::Task<void> ScannerTokenStore::write(std::optional<std::string> token)
{
    // The job holds what it needs by value: the store may be gone when it runs.
    SecureStorage *storage = &_storage;
    return _ready.run([storage, options = _macOptions, token = std::move(token)]() -> QCoro::Task<void> {
        if (token)
            return storage->write(tokenKey, *token, options);
        return storage->remove(tokenKey, options);
    });
}

QCoro::Task<void> ScannerTokenStore::clear()
{
    return write(std::nullopt);
}

} // namespace kr
