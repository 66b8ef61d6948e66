/*
 * Asks the linked SQLite library about itself at run time and leaves the choice of directory to
 * the platform directories object.
 */
#include "platform/sql_database.h"

#include "platform/platform_directories.h"

#include <sqlite3.h>

namespace kr {

std::string SqliteDatabase::libraryVersion() const
{
    return sqlite3_libversion();
}

bool SqliteDatabase::isThreadSafe() const
{
    // Zero means SQLite was built without its mutexes.
    return sqlite3_threadsafe() != 0;
}

QString SqliteDatabase::databaseDirectory()
{
    return _directories.applicationSupportDirectory();
}

} // namespace kr
