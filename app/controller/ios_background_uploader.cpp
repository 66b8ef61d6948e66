/*
 * Each operation is a coroutine that finishes without using its arguments: scheduling answers
 * false, so nothing counts as handed over, and reconciling never calls the sink.
 */
#include "controller/ios_background_uploader.h"

namespace kr {

QCoro::Task<bool> IosBackgroundUploader::schedule(ScannerApi *, LocalDatabase *, DeviceIdentity, ScannerSession,
                                                  ScopeCheck) const
{
    co_return false;
}

QCoro::Task<void> IosBackgroundUploader::reconcile(LocalDatabase *, ScopeCheck, OutcomeSink) const
{
    co_return;
}

QCoro::Task<void> IosBackgroundUploader::cancelAll(LocalDatabase *) const
{
    co_return;
}

} // namespace kr
