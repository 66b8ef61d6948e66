/*
 * Runs jobs one after another on a single thread and sends waiting coroutines back to the main
 * loop. An awaiter posts its work through postToWorker; the job turns a thrown error into a
 * DatabaseError with asDatabaseFailure, and resumeOnMainThread then continues the coroutine, which
 * reads the result.
 */
#include "data/sqlite_worker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace kr::sqlite {

namespace {

class Worker {
public:
    Worker()
    {
        _thread.setObjectName(QStringLiteral("kr-sqlite"));
        // A queued call runs in the thread its context object lives in, so this move is what puts
        // the jobs on the worker.
        _context.moveToThread(&_thread);
        _thread.start();
    }
    ~Worker()
    {
        _thread.quit();
        // quit only asks the event loop to end; a QThread must not be destroyed while it still
        // runs.
        _thread.wait();
    }
    void post(std::function<void()> job)
    {
        QMetaObject::invokeMethod(&_context, std::move(job), Qt::QueuedConnection);
    }

private:
    QThread _thread;
    QObject _context;
};

Worker &worker()
{
    static Worker instance;
    return instance;
}

} // namespace

void postToWorker(std::function<void()> job)
{
    worker().post(std::move(job));
}

void resumeOnMainThread(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

namespace detail {

std::exception_ptr asDatabaseFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError &) {
        return error;
    } catch (const std::exception &other) {
        return std::make_exception_ptr(DatabaseError(other.what()));
    } catch (...) {
        return std::make_exception_ptr(DatabaseError("An unknown failure stopped a database call."));
    }
}

} // namespace detail
} // namespace kr::sqlite
