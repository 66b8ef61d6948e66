/*
 * Times one SHA-256 hash of a 64-byte input built before the loop.
 */
#include "core/crypto.h"

#include <benchmark/benchmark.h>

static void BM_Sha256(benchmark::State &state)
{
    const QByteArray data(64, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(kr::crypto::sha256(data));
}
BENCHMARK(BM_Sha256);
BENCHMARK_MAIN();
