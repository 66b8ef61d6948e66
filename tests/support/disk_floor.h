#pragma once
// What this disk and SQLite give without the project's code, for benchmark
// figures to be printed against: the cost of one fdatasync, and of one bare
// committed insert (a WAL file, a single-row transaction, its fdatasync).

#include <QString>

#include <vector>

namespace kr::test {

// `count` appends of 4 KiB to a file in `directory`, each followed by an
// fdatasync, in milliseconds.
std::vector<double> fdatasyncMillis(const QString &directory, int count);

// `count` committed inserts of a row of about `rowBytes` into a table that
// holds `storedRows` rows already, in a WAL file of SQLite's own defaults in
// `directory`, in milliseconds.
std::vector<double> bareCommittedInsertMillis(const QString &directory, int count, int storedRows, int rowBytes = 1500);

// The process's resident memory now, in MiB.
double residentMiB();

// The largest resident memory since the last reset, in MiB.
double peakResidentMiB();

// Gives freed memory back to the system and starts the peak anew, so that a
// phase's growth is not hidden by a heap that earlier phases left large.
void resetPeakResident();

} // namespace kr::test
