#include "main_window.h"

#include "platform/process_memory.h"

#include <QGuiApplication>

#ifdef Q_OS_UNIX
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#endif

namespace {

// A session host needs a descriptor for every station and every connection
// being set up; the soft limit a program is started with is often far below
// what the system allows it.
void raiseOpenFileLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = limit.rlim_max;
#ifdef Q_OS_MACOS
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    kr::returnLargeBlocksToSystem();
    raiseOpenFileLimit();
    QGuiApplication application(argc, argv);
    // Names the application-support directory.
    QGuiApplication::setApplicationName(QStringLiteral("Korimbet Raruze"));
    QGuiApplication::setQuitOnLastWindowClosed(true);
    MainWindow window;
    window.show();
    return application.exec();
}
