/*
 * Times raw disk writes and bare SQLite commits on scratch files in the caller's directory, and
 * reads the process's memory figures from Linux's /proc. A file or database that cannot be opened
 * throws DatabaseError, while the memory readers answer 0 when theirs cannot be read. Setup such
 * as filling the table stays outside the timers, so the figures cover the measured step alone.
 */
#include "support/disk_floor.h"

#include "core/errors.h"

#include <QDir>
#include <QElapsedTimer>

#include <sqlite3.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kr::test {

namespace {

double millisOf(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void run(sqlite3 *db, const char *sql)
{
    // SQLite allocates the message, so it is copied into a string and then freed with sqlite3_free
    // before the throw.
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message ? message : "unknown";
        sqlite3_free(message);
        throw DatabaseError("bare SQLite step failed: " + why);
    }
}

} // namespace

// A short write or a failed sync ends the loop, so the result may hold fewer than `count` figures;
// divide by its size, not by `count`.
std::vector<double> fdatasyncMillis(const QString &directory, int count)
{
    const std::string path = QDir(directory).filePath(QStringLiteral("fdatasync-floor.bin")).toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        throw DatabaseError("cannot open " + path);
    const std::string block(4096, 'x');
    std::vector<double> millis;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (::write(fd, block.data(), block.size()) != ssize_t(block.size()) || ::fdatasync(fd) != 0)
            break;
        millis.push_back(millisOf(timer));
    }
    ::close(fd);
    ::unlink(path.c_str());
    return millis;
}

std::vector<double> bareCommittedInsertMillis(const QString &directory, int count, int storedRows, int rowBytes)
{
    const std::string path = QDir(directory).filePath(QStringLiteral("bare-insert.sqlite")).toStdString();
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw DatabaseError("cannot open " + path);
    std::vector<double> millis;
    try {
        run(db, "PRAGMA journal_mode = WAL");
        run(db, "CREATE TABLE IF NOT EXISTS rows (id TEXT PRIMARY KEY, body TEXT NOT NULL)");
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO rows (id, body) VALUES (?, ?)", -1, &insert, nullptr);
        const std::string body(size_t(rowBytes), 'r');
        const auto put = [&](int n) {
            const std::string id = "row-" + std::to_string(n);
            // The id dies with this call, so SQLite is told to copy it; the body stays unchanged
            // across all inserts and is bound without a copy.
            sqlite3_bind_text(insert, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, body.c_str(), int(body.size()), SQLITE_STATIC);
            const int rc = sqlite3_step(insert);
            // Reset comes before the check because a statement that has been stepped takes new
            // bindings only after a reset.
            sqlite3_reset(insert);
            if (rc != SQLITE_DONE)
                throw DatabaseError("bare insert failed");
        };
        // One transaction for all stored rows costs a single commit, however many there are.
        run(db, "BEGIN");
        for (int n = 0; n < storedRows; ++n)
            put(n);
        run(db, "COMMIT");
        for (int i = 0; i < count; ++i) {
            QElapsedTimer timer;
            timer.start();
            run(db, "BEGIN IMMEDIATE");
            // Ids go on where the stored rows end: with 1000 stored, the first timed row is
            // row-1000, so the primary key never collides.
            put(storedRows + i);
            run(db, "COMMIT");
            millis.push_back(millisOf(timer));
        }
        // sqlite3_close refuses to close a connection that still has an unfinalized statement.
        sqlite3_finalize(insert);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    for (const char *suffix : {"", "-wal", "-shm"})
        ::unlink((path + suffix).c_str());
    return millis;
}

double residentMiB()
{
    long pages = 0;
    long resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    // The second field of statm counts pages: 25600 pages of 4096 bytes are 100 MiB.
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peakResidentMiB()
{
    double peak = 0;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) {
                // The kernel gives this figure in kB, so 204800 becomes 200 MiB.
                peak = std::strtod(line + 6, nullptr) / 1024.0;
                break;
            }
        }
        std::fclose(status);
    }
    return peak;
}

void resetPeakResident()
{
    // Trimming comes first because the new peak starts from what is resident at the reset; the
    // other order would count the freed heap again.
    malloc_trim(0);
    if (FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

} // namespace kr::test
