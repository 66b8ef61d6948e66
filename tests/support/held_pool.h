#pragma once
// Holds every thread of the global pool busy until released (or gone), so
// that work sent there meanwhile waits: on a busy machine a pool thread may
// otherwise finish it before the sender awaits it, and it is handed over in
// place as if it had never left the loop's thread.

#include <QSemaphore>
#include <QThreadPool>

#include <memory>
#include <utility>

namespace kr::test {

class HeldPool {
public:
    HeldPool() : _threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        // Shared: a thread let go may still be leaving it when this is gone.
        for (int i = 0; i < _threads; ++i)
            QThreadPool::globalInstance()->start([held = _held] { held->acquire(); });
    }
    ~HeldPool() { release(); }
    HeldPool(const HeldPool &) = delete;
    HeldPool &operator=(const HeldPool &) = delete;

    void release()
    {
        _held->release(std::exchange(_threads, 0));
    }

private:
    std::shared_ptr<QSemaphore> _held = std::make_shared<QSemaphore>();
    int _threads;
};

} // namespace kr::test
