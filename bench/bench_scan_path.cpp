// The per-read path of the scan engine (normalise, parse as KVR, payload hash,
// Bloom test) against a bare OpenSSL SHA-256 of the same read, measured in the
// same run. Prints the path's cost per read and its ratio to the bare hash.
// The bare hash uses a pre-fetched algorithm and a reused context, as the path
// does. For reference: the floor (the path's two digests alone) and OpenSSL's
// one-shot SHA256(), which looks the algorithm up on every call.

#include "core/kvr.h"
#include "core/scan_hash.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Read {
    const char *name;
    std::string text;
};

const std::vector<Read> &reads()
{
    static const std::vector<Read> all{
        {"kvr-typed", "31k7-m9qr-st2v"},
        {"kvr-with-check", "31K7 M9QR ST2V ="},
        {"kvr-unlisted", "21XYZW0000PQ"},
        {"qr-64", "KR1.eyJ0IjoiYjNmMWM5ZTAtNGQ4YS00ZjJiLWE3YzMtOWQ2ZTFmMDgyYTRkIn0"},
        {"qr-64-split", "KR1.eyJ0IjoiYjNmMWM5ZTAtNGQ4YS00ZjJi\nLWE3YzMtOWQ2ZTFmMDgyYTRkIn0"},
    };
    return all;
}

// A ticket list of 10,000 payload hashes that holds every read above except
// the unlisted one.
const kr::BloomFilter &ticketFilter()
{
    static const kr::BloomFilter filter = [] {
        kr::BloomFilter f = kr::BloomFilter::sized(10000);
        for (int i = 0; i < 9998; ++i)
            f.add(kr::scanPayloadHash("ticket-" + std::to_string(i)));
        f.add(kr::scanPayloadHash("31K7M9QRST2V"));
        f.add(kr::scanPayloadHash(reads()[3].text));
        return f;
    }();
    return filter;
}

bool scanPath(const std::string &read, const kr::BloomFilter &filter)
{
    const std::string normalized = kr::normalizeScanPayload(read);
    const kr::KvrParseResult kvr = kr::parseKvr(normalized);
    const std::string hash = kr::scanPayloadHash(kvr.tid() ? kvr.tid()->code() : normalized);
    return filter.mightContain(hash);
}

// Bare digests of the given texts, one after the other, per iteration.
void bareDigests(benchmark::State &state, const std::vector<std::string> &texts)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        for (const std::string &text : texts) {
            EVP_DigestInit_ex2(context, md, nullptr);
            EVP_DigestUpdate(context, text.data(), text.size());
            EVP_DigestFinal_ex(context, digest, nullptr);
            benchmark::DoNotOptimize(digest);
            benchmark::ClobberMemory();
        }
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

void bareSha256(benchmark::State &state, const std::string &read)
{
    bareDigests(state, {read});
}

// The two digests the path cannot avoid (the payload, then the Bloom value,
// its 64-character hash) and nothing else: the floor of the path.
void digestFloor(benchmark::State &state, const std::string &read)
{
    const std::string normalized = kr::normalizeScanPayload(read);
    const kr::KvrParseResult kvr = kr::parseKvr(normalized);
    const std::string payload = kvr.tid() ? kvr.tid()->code() : normalized;
    bareDigests(state, {payload, kr::scanPayloadHash(payload)});
}

void oneShotSha256(benchmark::State &state, const std::string &read)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char *>(read.data()), read.size(), digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
}

void fullPath(benchmark::State &state, const std::string &read)
{
    const kr::BloomFilter &filter = ticketFilter();
    for (auto _ : state)
        benchmark::DoNotOptimize(scanPath(read, filter));
}

// Console output as usual, plus the per-read times kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions when there are several, else the run.
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                nanos[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                nanos[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> nanos;
};

} // namespace

int main(int argc, char **argv)
{
    for (const Read &read : reads()) {
        benchmark::RegisterBenchmark((std::string("bare_sha256/") + read.name).c_str(), bareSha256, read.text)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string("oneshot_sha256/") + read.name).c_str(), oneShotSha256, read.text)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string("digest_floor/") + read.name).c_str(), digestFloor, read.text)
            ->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string("scan_path/") + read.name).c_str(), fullPath, read.text)
            ->Unit(benchmark::kNanosecond);
    }
    // Repeated and interleaved, so that load on the machine falls on the bare
    // hash and the path alike; flags given on the command line come later and win.
    std::vector<char *> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=9";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    char minTime[] = "--benchmark_min_time=0.1";
    for (char *flag : {repetitions, interleave, aggregatesOnly, minTime})
        args.push_back(flag);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto nanos = [&](const char *kind, const Read &read) {
        const auto it = reporter.nanos.find(std::string(kind) + "/" + read.name);
        return it == reporter.nanos.end() ? 0.0 : it->second;
    };
    std::printf("\n%-16s %9s %9s %7s %11s %7s %12s\n", "read", "bare ns", "path ns", "ratio", "floor ns",
                "floor", "one-shot ns");
    for (const Read &read : reads()) {
        const double bare = nanos("bare_sha256", read);
        const double path = nanos("scan_path", read);
        const double floor = nanos("digest_floor", read);
        if (bare <= 0 || path <= 0)
            continue;
        std::printf("%-16s %9.1f %9.1f %6.2fx %11.1f %6.2fx %12.1f\n", read.name, bare, path, path / bare, floor,
                    floor / bare, nanos("oneshot_sha256", read));
    }
    benchmark::Shutdown();
    return 0;
}
