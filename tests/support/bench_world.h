#pragma once
// The one set-up a benchmark program shares between its cases: made on
// first use, and dropped by the program (dropBenchWorld) while the event
// loop it runs on is still there.

#include "support/private_network.h"

#include <QStringList>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace kr::test {

template<typename World>
std::unique_ptr<World> &benchWorldSlot()
{
    static std::unique_ptr<World> slot;
    return slot;
}

template<typename World>
World &benchWorld()
{
    auto &slot = benchWorldSlot<World>();
    if (!slot)
        slot = std::make_unique<World>();
    return *slot;
}

template<typename World>
void dropBenchWorld()
{
    benchWorldSlot<World>().reset();
}

// Runs the program's benchmarks inside a network of its own with the given
// addresses, then drops the set-up; false (and why on stderr) when no such
// network can be made. The caller's QCoreApplication must exist.
template<typename World>
bool runBenchmarksInPrivateNetwork(int &argc, char **argv, const QStringList &addresses)
{
    if (const auto why = enterPrivateNetwork(addresses); !why.isEmpty()) {
        std::fprintf(stderr, "no network of its own: %s\n", qPrintable(why));
        return false;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    dropBenchWorld<World>();
    return true;
}

} // namespace kr::test
