// Camera frames to codes. A 1280x720 frame with a QR code decoded by ZXing
// (as it runs on a pool thread), for the two frame layouts cameras give here
// and for a picture without a code; the whole reader path (video sink ->
// thread pool -> detection) per frame, with the main thread's share of it;
// and a 30 fps camera for 4 s: the main thread's CPU time a frame and the
// gaps in a 2 ms timer on the main loop, with no decoding, decoding on the
// pool, and decoding on the main thread, measured in the same run. On a
// loaded machine the longest gap is mostly other processes' doing; the CPU
// time a frame is what decoding costs the main thread.

#include "platform/qr_frame_decoder.h"
#include "platform/qt_barcode_scanner.h"
#include "support/test_camera.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QVideoSink>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using F = QVideoFrameFormat;

const QSize kFrameSize(1280, 720);
const std::string kTicket = "31K7M9QRST2V";
// About the size of a pairing code.
const std::string kLongText = std::string("{\"v\":3,\"payload\":\"") + std::string(300, 'x') + "\"}";

std::map<std::string, double> &figures()
{
    static std::map<std::string, double> all;
    return all;
}

QVideoFrame frameWith(const std::string *text, F::PixelFormat format)
{
    QImage picture(kFrameSize, QImage::Format_RGB32);
    picture.fill(QColor(90, 90, 90));
    if (text)
        picture = kr::test::pictureWithCode(*text, kFrameSize, kFrameSize.height() / 3 * 2);
    return kr::test::videoFrameFromImage(picture, format);
}

// CPU time the calling thread has used: what it spent working, as against the
// wall time in which a loaded machine may also have run something else.
double threadCpuMicros()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// ---- ZXing on one frame, on the calling thread ----------------------------------

void decodeFrame(benchmark::State &state, const std::string *text, F::PixelFormat format)
{
    const QVideoFrame frame = frameWith(text, format);
    const auto expected = text ? std::vector<std::string>{*text} : std::vector<std::string>{};
    if (kr::decodeQrCodes(frame) != expected) {
        state.SkipWithError("the frame did not decode to its code");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(kr::decodeQrCodes(frame));
}

void BM_DecodeNv12Ticket(benchmark::State &state) { decodeFrame(state, &kTicket, F::Format_NV12); }
void BM_DecodeNv12LongText(benchmark::State &state) { decodeFrame(state, &kLongText, F::Format_NV12); }
void BM_DecodeBgra8888Ticket(benchmark::State &state) { decodeFrame(state, &kTicket, F::Format_BGRA8888); }
void BM_DecodeNv12NoCode(benchmark::State &state) { decodeFrame(state, nullptr, F::Format_NV12); }
BENCHMARK(BM_DecodeNv12Ticket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNv12LongText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBgra8888Ticket)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNv12NoCode)->Unit(benchmark::kMillisecond);

// ---- The reader: frame into the sink, decoded on the pool, reported ---------------

template<typename Condition>
void spinUntil(Condition condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void startReader(kr::QtBarcodeScanner &reader)
{
    bool started = false;
    auto start = [&]() -> QCoro::Task<void> {
        co_await reader.start(kr::CameraFacing::back);
        started = true;
    };
    auto starting = start();
    spinUntil([&] { return started; });
}

// Each iteration puts a new frame into the preview's sink, as the camera
// does, and waits for its detection. The main thread's share is the sink's
// signal to the reader and the hand-off to the pool.
void BM_FrameToDetectionOnThreadPool(benchmark::State &state)
{
    kr::QtBarcodeScanner reader(std::make_unique<kr::test::TestCamera>(kr::Clock::system(),
                                                                       kr::test::TestCameraOptions{.frameSize = kFrameSize}));
    QVideoSink preview;
    reader.setVideoSink(&preview);
    int detections = 0;
    QObject::connect(&reader, &kr::BarcodeScanner::detected, [&](const std::vector<std::string> &texts) {
        if (texts == std::vector<std::string>{kTicket})
            ++detections;
    });
    startReader(reader);

    std::vector<QVideoFrame> frames;
    for (int i = 0; i < 8; ++i)
        frames.push_back(frameWith(&kTicket, F::Format_NV12));
    std::vector<double> handOffMicros;
    std::vector<double> handOffCpuMicros;
    std::vector<double> totalMillis;
    size_t next = 0;
    for (auto _ : state) {
        const int before = detections;
        const auto begin = Clock::now();
        const double cpuBegin = threadCpuMicros();
        preview.setVideoFrame(frames[next++ % frames.size()]);
        handOffCpuMicros.push_back(threadCpuMicros() - cpuBegin);
        const auto handedOff = Clock::now();
        spinUntil([&] { return detections > before; });
        const auto end = Clock::now();
        handOffMicros.push_back(std::chrono::duration<double, std::micro>(handedOff - begin).count());
        const double total = std::chrono::duration<double, std::milli>(end - begin).count();
        totalMillis.push_back(total);
        state.SetIterationTime(total / 1000);
    }
    state.counters["hand_off_us_p99"] = percentile(handOffMicros, 0.99);
    state.counters["frame_to_code_ms_p99"] = percentile(totalMillis, 0.99);
    figures()["frame_to_code_ms_p50"] = percentile(totalMillis, 0.5);
    figures()["frame_to_code_ms_p99"] = percentile(totalMillis, 0.99);
    figures()["hand_off_us_p50"] = percentile(handOffMicros, 0.5);
    figures()["hand_off_us_p99"] = percentile(handOffMicros, 0.99);
    figures()["hand_off_cpu_us_p50"] = percentile(handOffCpuMicros, 0.5);
    figures()["hand_off_cpu_us_p99"] = percentile(handOffCpuMicros, 0.99);
}
BENCHMARK(BM_FrameToDetectionOnThreadPool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// ---- The main loop while a 30 fps camera is decoded ------------------------------

struct Stalls {
    double p99 = 0;
    double longest = 0;
    int decoded = 0;
    int frames = 0;
    // Main-thread CPU time per delivered frame.
    double cpuMicrosPerFrame = 0;
};

enum class Decoding { none, onThreadPool, onMainThread };

// A test camera delivers `seconds` of 30 fps frames with a code: not decoded
// at all, through the reader (decoded on the pool), or decoded right in the
// sink's signal on the main thread. With `ticking`, a 2 ms timer on the main
// loop measures the gaps between its ticks; without, the loop sleeps between
// frames and its CPU time is the work the frames made.
Stalls runCamera(Decoding decoding, int seconds, bool ticking)
{
    auto owned = std::make_unique<kr::test::TestCamera>(
        kr::Clock::system(), kr::test::TestCameraOptions{.frameSize = kFrameSize,
                                                         .frameInterval = std::chrono::milliseconds(33)});
    kr::test::TestCamera *camera = owned.get();
    camera->showCode(kTicket);
    QVideoSink preview;
    Stalls stalls;
    std::unique_ptr<kr::QtBarcodeScanner> reader;
    if (decoding == Decoding::onThreadPool) {
        reader = std::make_unique<kr::QtBarcodeScanner>(std::move(owned));
        reader->setVideoSink(&preview);
        QObject::connect(reader.get(), &kr::BarcodeScanner::detected, [&] { ++stalls.decoded; });
        startReader(*reader);
    } else {
        if (decoding == Decoding::onMainThread) {
            QObject::connect(&preview, &QVideoSink::videoFrameChanged, [&](const QVideoFrame &frame) {
                if (!kr::decodeQrCodes(frame).empty())
                    ++stalls.decoded;
            });
        }
        camera->setVideoSink(&preview);
        auto starting = camera->start(kr::CameraFacing::back);
    }

    std::vector<double> gaps;
    QElapsedTimer sinceTick;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        gaps.push_back(double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    if (ticking)
        heartbeat.start(2);
    sinceTick.start();
    QElapsedTimer run;
    run.start();
    const int framesBefore = camera->deliveredFrames();
    const double cpuBegin = threadCpuMicros();
    spinUntil([&] { return run.elapsed() >= seconds * 1000; });
    const double cpu = threadCpuMicros() - cpuBegin;
    heartbeat.stop();
    stalls.frames = camera->deliveredFrames() - framesBefore;
    camera->stop();
    stalls.cpuMicrosPerFrame = stalls.frames ? cpu / stalls.frames : 0;
    stalls.p99 = percentile(gaps, 0.99);
    stalls.longest = percentile(gaps, 1.0);
    return stalls;
}

void BM_MainLoopWhileDecoding(benchmark::State &state)
{
    for (auto _ : state) {
        // Gaps and CPU time come from runs of their own: the ticking loop's
        // own CPU time would bury the frames' share. Of three quiet runs the
        // least disturbed one counts.
        const auto run = [](Decoding decoding) {
            Stalls stalls = runCamera(decoding, 4, true);
            stalls.cpuMicrosPerFrame = runCamera(decoding, 2, false).cpuMicrosPerFrame;
            for (int i = 0; i < 2; ++i)
                stalls.cpuMicrosPerFrame =
                    std::min(stalls.cpuMicrosPerFrame, runCamera(decoding, 2, false).cpuMicrosPerFrame);
            return stalls;
        };
        const Stalls idle = run(Decoding::none);
        const Stalls pool = run(Decoding::onThreadPool);
        const Stalls main = run(Decoding::onMainThread);
        figures()["gap_idle_p99"] = idle.p99;
        figures()["gap_idle_max"] = idle.longest;
        figures()["cpu_idle_us"] = idle.cpuMicrosPerFrame;
        figures()["gap_pool_p99"] = pool.p99;
        figures()["gap_pool_max"] = pool.longest;
        figures()["decoded_pool"] = pool.decoded;
        figures()["frames_pool"] = pool.frames;
        figures()["cpu_pool_us"] = pool.cpuMicrosPerFrame;
        figures()["cpu_main_us"] = main.cpuMicrosPerFrame;
        figures()["gap_main_p99"] = main.p99;
        figures()["gap_main_max"] = main.longest;
        figures()["decoded_main"] = main.decoded;
        state.counters["tick_gap_p99_pool_ms"] = pool.p99;
        state.counters["tick_gap_p99_main_thread_ms"] = main.p99;
        state.counters["main_cpu_per_frame_pool_us"] = pool.cpuMicrosPerFrame;
        state.counters["main_cpu_per_frame_main_thread_us"] = main.cpuMicrosPerFrame;
    }
}
BENCHMARK(BM_MainLoopWhileDecoding)->Iterations(1)->Unit(benchmark::kMillisecond);

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            if (!run.error_occurred)
                millis[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> millis;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &m = reporter.millis;
    const auto &f = figures();
    std::printf("\n");
    for (const auto &[name, label] : std::vector<std::pair<std::string, std::string>>{
             {"BM_DecodeNv12Ticket", "NV12 frame, ticket code"},
             {"BM_DecodeNv12LongText", "NV12 frame, 300-byte code"},
             {"BM_DecodeBgra8888Ticket", "BGRA frame, ticket code"},
             {"BM_DecodeNv12NoCode", "NV12 frame, no code"}}) {
        if (m.count(name))
            std::printf("decode 1280x720 %s: %.1f ms (target <= 30 ms)\n", label.c_str(), m.at(name));
    }
    if (f.count("frame_to_code_ms_p99"))
        std::printf("frame to detection through the reader: p50 %.1f ms, p99 %.1f ms (target <= 30 ms); "
                    "main thread's share (sink signal and hand-off to the pool): wall p50 %.0f us, p99 %.0f us, "
                    "CPU p50 %.0f us, p99 %.0f us\n",
                    f.at("frame_to_code_ms_p50"), f.at("frame_to_code_ms_p99"), f.at("hand_off_us_p50"),
                    f.at("hand_off_us_p99"), f.at("hand_off_cpu_us_p50"), f.at("hand_off_cpu_us_p99"));
    if (f.count("gap_pool_p99"))
        std::printf("main loop with a 30 fps camera for 4 s, a 2 ms timer ticking on it (%.0f frames, %.0f decoded "
                    "to the code through the reader):\n"
                    "  no decoding:                 main-thread CPU %5.0f us a frame, tick gaps p99 %.1f ms, longest "
                    "%.1f ms\n"
                    "  decoding on the thread pool: main-thread CPU %5.0f us a frame, tick gaps p99 %.1f ms, longest "
                    "%.1f ms\n"
                    "  decoding on the main thread: main-thread CPU %5.0f us a frame, tick gaps p99 %.1f ms, longest "
                    "%.1f ms\n"
                    "  decoding adds to the main thread: %.0f us a frame on the pool, %.0f us on the main thread\n",
                    f.at("frames_pool"), f.at("decoded_pool"), f.at("cpu_idle_us"), f.at("gap_idle_p99"),
                    f.at("gap_idle_max"), f.at("cpu_pool_us"), f.at("gap_pool_p99"), f.at("gap_pool_max"),
                    f.at("cpu_main_us"), f.at("gap_main_p99"), f.at("gap_main_max"),
                    f.at("cpu_pool_us") - f.at("cpu_idle_us"), f.at("cpu_main_us") - f.at("cpu_idle_us"));
    benchmark::Shutdown();
    return 0;
}
