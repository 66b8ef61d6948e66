// Reading a backend manifest of 100,000 tickets (about 30 MB of JSON) into an
// OfflineManifest, against a bare parse of the same text into kr::Json,
// measured in the same run. Prints the ratio and the peak memory of each
// reading, each measured once in a child process of its own so that one
// reading's heap does not hide the other's.

#include "core/json.h"
#include "core/offline_manifest.h"
#include "support/manifest_text.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int ticketCount = 100000;

const std::string &manifestText()
{
    static const std::string text = kr::test::manifestText(ticketCount);
    return text;
}

// The reading under test: the project's parse, then the manifest reader
// taking the texts out of the document.
kr::OfflineManifest readManifest(const std::string &text)
{
    return kr::OfflineManifest::fromJson(kr::json::parse(text));
}

void bareParse(benchmark::State &state)
{
    const std::string &text = manifestText();
    for (auto _ : state) {
        kr::Json document = kr::Json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void manifestRead(benchmark::State &state)
{
    const std::string &text = manifestText();
    for (auto _ : state) {
        kr::OfflineManifest manifest = readManifest(text);
        benchmark::DoNotOptimize(manifest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Peak resident size a reading adds, in MiB: measured in a forked child of a
// parent that holds little more than the text (forked before any benchmark
// runs), so earlier readings do not count.
template <class Read>
double peakMiB(Read read)
{
    const std::string &text = manifestText();
    const pid_t child = fork();
    if (child == 0) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        read(text);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is in KiB; the exit status carries the growth in MiB.
        _exit(int(std::min<long>(250, (after.ru_maxrss - before.ru_maxrss) / 1024)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? double(WEXITSTATUS(status)) : -1;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                millis[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                millis[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> millis;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("bare_parse", bareParse)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("manifest_from_json", manifestRead)->Unit(benchmark::kMillisecond);
    // Repeated and interleaved, so that load on the machine falls on both
    // alike; flags given on the command line come later and win.
    std::vector<char *> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=7";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    for (char *flag : {repetitions, interleave, aggregatesOnly})
        args.push_back(flag);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    std::printf("manifest text: %.1f MB, %d tickets\n", double(manifestText().size()) / 1e6, ticketCount);
    const double bareMiB = peakMiB([](const std::string &text) {
        kr::Json document = kr::Json::parse(text);
        benchmark::DoNotOptimize(document);
    });
    const double readMiB = peakMiB([](const std::string &text) {
        kr::OfflineManifest manifest = readManifest(text);
        benchmark::DoNotOptimize(manifest);
    });

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double bare = reporter.millis["bare_parse"];
    const double read = reporter.millis["manifest_from_json"];
    if (bare > 0 && read > 0)
        std::printf("\nbare parse %.1f ms, OfflineManifest::fromJson %.1f ms, ratio %.2fx (target <= 1.50x)\n",
                    bare, read, read / bare);
    std::printf("peak memory added: bare parse %.0f MiB, OfflineManifest::fromJson %.0f MiB\n", bareMiB,
                readMiB);
    benchmark::Shutdown();
    return 0;
}
