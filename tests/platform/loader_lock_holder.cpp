// A library whose loading never ends in time: its constructor runs while the
// dynamic loader holds its lock, says so on the descriptor named by
// KR_LOADER_LOCK_READY_FD, then sleeps. A thread that loads it holds the
// loader's lock for that long.

#include <cstdlib>
#include <unistd.h>

namespace {

__attribute__((constructor)) void holdTheLoaderLock()
{
    const char *ready = std::getenv("KR_LOADER_LOCK_READY_FD");
    if (!ready)
        return;
    const int fd = std::atoi(ready);
    [[maybe_unused]] const ssize_t written = ::write(fd, "!", 1);
    ::sleep(60);
}

} // namespace
