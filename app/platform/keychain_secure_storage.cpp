#include "platform/keychain_secure_storage.h"

#include "core/errors.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>

#include <memory>

namespace kr {

namespace {

const char *errorName(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return "NoError";
    case QKeychain::EntryNotFound:
        return "EntryNotFound";
    case QKeychain::CouldNotDeleteEntry:
        return "CouldNotDeleteEntry";
    case QKeychain::AccessDeniedByUser:
        return "AccessDeniedByUser";
    case QKeychain::AccessDenied:
        return "AccessDenied";
    case QKeychain::NoBackendAvailable:
        return "NoBackendAvailable";
    case QKeychain::NotImplemented:
        return "NotImplemented";
    case QKeychain::OtherError:
        return "OtherError";
    }
    return "OtherError";
}

// The job is deleted from the event loop, never inside its own finished signal.
struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};
template<typename JobType>
using JobPtr = std::unique_ptr<JobType, LaterDeleter>;

template<typename JobType>
JobPtr<JobType> makeJob(const QString &service, const std::string &key)
{
    JobPtr<JobType> job(new JobType(service));
    job->setAutoDelete(false);
    // Never store a secret in a plain settings file when no keychain is there.
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    return job;
}

// Starts the job and waits for its finished signal on the event loop.
QCoro::Task<void> run(QKeychain::Job *job)
{
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

PlatformError failure(const char *operation, const QKeychain::Job &job)
{
    QString detail = job.errorString().trimmed();
    while (detail.endsWith(QLatin1Char('.')))
        detail.chop(1);
    std::string message = std::string("The system keychain could not ") + operation + " the secure-storage entry";
    if (!detail.isEmpty())
        message += ": " + detail.toStdString();
    message += ".";
    return PlatformError(errorName(job.error()), message, std::to_string(static_cast<int>(job.error())));
}

} // namespace

KeychainSecureStorage::KeychainSecureStorage(QString serviceName) : _serviceName(std::move(serviceName)) {}

QString KeychainSecureStorage::serviceFor(const SecureStorageOptions &options) const
{
    // QtKeychain has no data-protection keychain; its location is kept apart
    // so that reading it never returns the file-based entry by accident.
    QString service = _serviceName;
    if (options.useDataProtectionKeychain)
        service += QStringLiteral("/data_protection");
    if (options.accountName)
        service += QStringLiteral("/account/") + QString::fromStdString(*options.accountName);
    return service;
}

// QtKeychain offers no accessibility or synchronisation attributes: its
// entries stay on this machine and follow the keychain's lock, which is what
// every caller asks for (accessible when unlocked, not synchronised).

QCoro::Task<std::optional<std::string>> KeychainSecureStorage::read(std::string key, SecureStorageOptions options)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(serviceFor(options), key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw failure("read", *job);
    co_return job->binaryData().toStdString();
}

QCoro::Task<void> KeychainSecureStorage::write(std::string key, std::string value, SecureStorageOptions options)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(serviceFor(options), key);
    job->setBinaryData(QByteArray::fromStdString(value));
    co_await run(job.get());
    if (job->error() != QKeychain::NoError)
        throw failure("write", *job);
}

QCoro::Task<void> KeychainSecureStorage::remove(std::string key, SecureStorageOptions options)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(serviceFor(options), key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw failure("remove", *job);
}

} // namespace kr
