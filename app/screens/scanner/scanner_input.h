#pragma once
// What the scanner page's inputs hand a read code to: the page's one way of
// submitting a read (payload as read, and where it came from). The task ends
// when the submission has ended; the page reports its own failures.

#include "core/raruda_models.h"

#include <QCoroTask>

#include <functional>
#include <string>

namespace kr {

using SubmitScan = std::function<QCoro::Task<void>(std::string payload, ScanSource source)>;

} // namespace kr
