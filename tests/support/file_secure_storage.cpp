/*
 * Keeps no entries in memory: each call loads the whole JSON file, and write and remove save it
 * back whole. None of them suspends between load and store, so calls on one thread cannot
 * interleave and lose an entry.
 */
#include "support/file_secure_storage.h"

#include "core/errors.h"
#include "core/json.h"

#include <QFile>
#include <QSaveFile>

namespace kr::test {
namespace {

Json load(const QString &path)
{
    QFile file(path);
    // A first start has no file and begins empty; an existing file that cannot be opened throws,
    // as treating it as empty would let the next write drop its entries.
    if (!file.exists())
        return Json::object();
    if (!file.open(QIODevice::ReadOnly))
        throw PlatformError("read_failed", "The storage file cannot be read.");
    return json::parse(file.readAll().toStdString());
}

void store(const QString &path, const Json &entries)
{
    // QSaveFile replaces the old file only at commit, so a station killed midway keeps the
    // previous entries.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw PlatformError("write_failed", "The storage file cannot be written.");
    file.write(QByteArray::fromStdString(json::dump(entries)));
    if (!file.commit())
        throw PlatformError("write_failed", "The storage file cannot be written.");
}

} // namespace

std::string FileSecureStorage::entryName(const std::string &key, const SecureStorageOptions &options)
{
    // Account "lan" and key "seal" give "lan|seal", which keeps equal keys of different accounts
    // apart.
    return options.accountName.value_or("") + "|" + key;
}

QCoro::Task<std::optional<std::string>> FileSecureStorage::read(std::string key, SecureStorageOptions options)
{
    const Json entries = load(_path);
    const auto it = entries.find(entryName(key, options));
    if (it == entries.end())
        co_return std::nullopt;
    co_return it->get<std::string>();
}

QCoro::Task<void> FileSecureStorage::write(std::string key, std::string value, SecureStorageOptions options)
{
    Json entries = load(_path);
    entries[entryName(key, options)] = std::move(value);
    store(_path, entries);
    co_return;
}

QCoro::Task<void> FileSecureStorage::remove(std::string key, SecureStorageOptions options)
{
    Json entries = load(_path);
    entries.erase(entryName(key, options));
    store(_path, entries);
    co_return;
}

} // namespace kr::test
