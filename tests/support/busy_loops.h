#pragma once
// Threads that spin at normal priority beside a benchmark for as long as
// they live, so that it runs on a machine with more to do than it has cores:
// a busy shared machine, a station that also runs other programs.
//
//   --busy N   N of them (taken out of the arguments before the rest reads them)

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kr::test {

class BusyLoops {
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i) {
            _threads.emplace_back([this] {
                uint64_t spins = 0;
                while (!_stop.load(std::memory_order_relaxed))
                    _sink.store(++spins, std::memory_order_relaxed);
            });
        }
    }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;
    ~BusyLoops()
    {
        _stop = true;
        for (auto &thread : _threads)
            thread.join();
    }
    int count() const { return int(_threads.size()); }

    // N of "--busy N", removed from argv; 0 without it.
    static int takeOption(int &argc, char **argv)
    {
        int count = 0;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--busy") != 0 || i + 1 >= argc)
                continue;
            count = std::max(0, std::atoi(argv[i + 1]));
            for (int j = i; j + 2 < argc; ++j)
                argv[j] = argv[j + 2];
            argc -= 2;
            argv[argc] = nullptr;
            break;
        }
        return count;
    }

private:
    std::atomic<bool> _stop = false;
    std::atomic<uint64_t> _sink = 0;
    std::vector<std::thread> _threads;
};

} // namespace kr::test
