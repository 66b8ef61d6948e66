/*
 * Creates the directory if needed, takes a non-blocking exclusive flock on a file in it, and
 * returns the hold as a shared object whose destructor closes the descriptor and so ends the lock.
 * A registry of weak pointers lets later callers in this process share a live hold without keeping
 * it alive.
 */
#include "data/data_directory_lock.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

#include <map>
#include <mutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kr {

namespace {

std::mutex &registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The holds of this process by directory: a second lock of the same file
// from this process would refuse the first.
std::map<std::string, std::weak_ptr<const DataDirectoryLock>> &registry()
{
    static std::map<std::string, std::weak_ptr<const DataDirectoryLock>> holds;
    return holds;
}

} // namespace

std::shared_ptr<const DataDirectoryLock> DataDirectoryLock::hold(const std::string &directory)
{
    const QString path = QString::fromStdString(directory);
    QDir().mkpath(path);
    // Empty for a path that does not exist, hence mkpath first. Two spellings of one directory,
    // say through a symlink, get one key.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const std::string key = (canonical.isEmpty() ? path : canonical).toStdString();
    // Held through open and flock, so two racing threads cannot both miss the registry and refuse
    // each other.
    const std::lock_guard lock(registryMutex());
    if (auto held = registry()[key].lock())
        return held;
    const std::string file = QDir(QString::fromStdString(key)).filePath(QLatin1String(kFileName)).toStdString();
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return nullptr;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK)
            throw StoreInUseError("Another process of this station uses its data directory (" + key + ").");
        return nullptr;
    }
    std::shared_ptr<const DataDirectoryLock> held(new DataDirectoryLock(descriptor));
    registry()[key] = held;
    return held;
}

DataDirectoryLock::~DataDirectoryLock()
{
    ::close(_descriptor);
}

} // namespace kr
