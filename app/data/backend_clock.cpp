#include "data/backend_clock.h"

#include <algorithm>
#include <cstdlib>

namespace kr {

namespace {

constexpr int64_t kDateResolution = 1000000;

bool agrees(int64_t a, int64_t b)
{
    return std::llabs(a - b) <= std::chrono::microseconds(BackendClock::agreement).count();
}

} // namespace

bool BackendClock::adopt(int64_t offset)
{
    _candidate.reset();
    if (offset == _offset.count())
        return false;
    _offset = std::chrono::microseconds(offset);
    return true;
}

bool BackendClock::learn(const Reply &reply)
{
    // The backend accepted the token when it had the request: its time
    // then was before the token's end. Every offset must keep it there.
    const int64_t bound = reply.sentAt.microsUntil(reply.tokenValidUntil);
    // The backend wrote its Date (to the second) between the request's
    // going and the reply's coming: the shifts that agree with it, and of
    // those the one nearest to what is known.
    std::optional<int64_t> reading;
    if (reply.date) {
        const int64_t low = reply.receivedAt.microsUntil(*reply.date);
        const int64_t high = low + kDateResolution + std::max<int64_t>(0, reply.sentAt.microsUntil(reply.receivedAt));
        reading = std::clamp(_offset.count(), low, high);
        if (*reading >= bound)
            reading.reset();
    }
    if (_offset.count() >= bound) {
        // What was learned is refuted: this reply's Date if it holds, else
        // the station's own time if that does, else the latest time that does.
        if (reading)
            return adopt(*reading);
        return adopt(bound > 0 ? 0 : bound - 1);
    }
    if (!reading)
        return false;
    if (agrees(*reading, _offset.count()))
        return adopt(*reading);
    if (_candidate && agrees(*reading, _candidate->offset)) {
        _candidate->offset = *reading;
        if (++_candidate->replies >= agreeingReplies)
            return adopt(*reading);
        return false;
    }
    _candidate = Candidate{*reading, 1};
    return false;
}

} // namespace kr
