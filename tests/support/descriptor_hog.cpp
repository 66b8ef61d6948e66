/*
 * Opens /dev/null until the process has no descriptor left, under a soft limit lowered to just
 * above the highest number listed in /proc/self/fd. release() closes them and puts the limit back.
 * If a limit call fails the object holds nothing, so a test has to check exhausted() before it
 * counts on the shortage.
 */
#include "support/descriptor_hog.h"

#include <QDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace kr::test {

QString DescriptorHog::whyNot()
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return QStringLiteral("With no descriptor free the sanitizers cannot tell memory apart.");
#endif
#endif
    return {};
}

DescriptorHog::DescriptorHog()
{
    if (::getrlimit(RLIMIT_NOFILE, &_saved) != 0)
        return;
    int highest = 0;
    for (const QString &entry : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        highest = std::max(highest, entry.toInt());
    // Few enough to open quickly, whatever the hard limit.
    rlimit tight = _saved;
    // With 40 as the highest number listed the limit becomes 104; a soft limit already below that
    // stays.
    tight.rlim_cur = std::min<rlim_t>(_saved.rlim_cur, rlim_t(highest) + 64);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0)
        return;
    _lowered = true;
    for (rlim_t i = 0; i < tight.rlim_cur; ++i) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            // Only EMFILE is this process's own limit; another error ends the loop without
            // claiming exhaustion.
            _exhausted = errno == EMFILE;
            break;
        }
        _held.push_back(descriptor);
    }
}

void DescriptorHog::release()
{
    for (int descriptor : _held)
        ::close(descriptor);
    _held.clear();
    _exhausted = false;
    // A second call, such as the destructor's after an explicit release, leaves the limit alone.
    if (std::exchange(_lowered, false))
        ::setrlimit(RLIMIT_NOFILE, &_saved);
}

} // namespace kr::test
