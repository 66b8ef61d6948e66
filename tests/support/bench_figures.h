#pragma once
// The figures of one benchmark run, by name: the p50 and p99 of each
// measured series of milliseconds, printed once the run has ended.

#include "support/percentile.h"

#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

#include <map>
#include <string>
#include <vector>

namespace kr::test {

inline std::map<std::string, double> &benchFigures()
{
    static std::map<std::string, double> figures;
    return figures;
}

// Puts "<key>_p50" and "<key>_p99".
inline void recordFigures(const std::string &key, const std::vector<double> &millis)
{
    benchFigures()[key + "_p50"] = percentile(millis, 0.5);
    benchFigures()[key + "_p99"] = percentile(millis, 0.99);
}

// The p50 of a recorded series, 0 when it was not measured.
inline double figureP50(const std::string &key)
{
    const auto found = benchFigures().find(key + "_p50");
    return found == benchFigures().end() ? 0 : found->second;
}

// One series' line: p50 and p99 against its targets, and the p50 as a
// multiple of the run's baseline (left out without one). Nothing when the
// series was not measured.
inline void printFigure(const std::string &key, const char *what, const char *targets, double baseline,
                        const char *baselineName)
{
    if (!benchFigures().count(key + "_p50"))
        return;
    const double p50 = figureP50(key);
    std::printf("%s: p50 %.2f ms, p99 %.2f ms (targets %s)", what, p50, benchFigures()[key + "_p99"], targets);
    if (baseline > 0)
        std::printf("; p50 %.2fx %s", p50 / baseline, baselineName);
    std::printf("\n");
}

// The goals of a long shift at one station: bytes of store per read, and
// reopening its event afterwards.
inline constexpr double kStoreBytesPerReadGoal = 3 * 1024;
inline constexpr double kReopenGoalMs = 1000;
inline constexpr double kReopenMemoryGoalMiB = 200;

// A figure's word against its goal.
inline const char *verdict(bool within)
{
    return within ? "within" : "OVER";
}

inline double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The machine's load over the last minute, printed beside a figure.
inline double loadAverage()
{
    QFile file("/proc/loadavg");
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : 0;
}

} // namespace kr::test
