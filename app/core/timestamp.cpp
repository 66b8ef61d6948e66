/*
 * Converts between wall-clock fields, ISO-8601 text and a signed count of microseconds since the
 * epoch. Text goes through tryParse, which checks the syntax and hands the fields to fromFields;
 * local() and utc() go there directly. fromFields checks the date, works out the instant and
 * throws FormatError for one it cannot hold. Writing goes the other way: toQDateTime gives date
 * and time in the zone the flag asks for, and toIso8601 adds the digits below the second from the
 * count itself.
 */
#include "core/timestamp.h"

#include "core/errors.h"

#include <QTimeZone>

#include <cstdio>
#include <limits>

namespace kr {
namespace {

// Rounds toward minus infinity where C++ division rounds toward zero, so times before 1970 fall
// into the unit that contains them: -1 over 1000 gives -1, not 0. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Microseconds since the epoch in 64 bits reach about 292,277 years either
// way; a time beyond that cannot be held and is no time of ours.
int64_t microsOf(int64_t millis, int64_t extraMicros)
{
    // Widened before multiplying, so the range check sees the true sum and not one that has
    // already overflowed.
    const __int128 micros = __int128(millis) * 1000 + extraMicros;
    if (micros < std::numeric_limits<int64_t>::min() || micros > std::numeric_limits<int64_t>::max())
        throw FormatError("Time out of range");
    return int64_t(micros);
}

Timestamp fromFields(int year, int month, int day, int hour, int minute, int second, int64_t micro,
                     bool utc, std::optional<int> offsetMinutes = {})
{
    const QDate date(year, month, day);
    if (!date.isValid())
        throw FormatError("Invalid date");
    // Seconds and minutes may carry over (for example 24:00:00 is the next day).
    const int64_t secondsOfDay = int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
    int64_t micros;
    if (utc || offsetMinutes) {
        // With a zone given, plain arithmetic is enough, because UTC days have no clock changes.
        // The offset is subtracted: 10:00 at +02:00 is 36000 - 7200 = 28800 seconds, or 08:00 UTC.
        const QDateTime midnight(date, QTime(0, 0), Qt::UTC);
        micros = microsOf(midnight.toMSecsSinceEpoch(),
                          secondsOfDay * 1000000 + micro - int64_t(offsetMinutes.value_or(0)) * 60 * 1000000);
    } else {
        // Local wall time: hand Qt the wall-clock fields themselves. Adding the
        // seconds to local midnight would count elapsed time and shift every
        // time after a daylight-saving change on that day by the change.
        const int64_t days = floorDiv(secondsOfDay, 86400);
        // Lies in 0 to 86399 whatever the input, so the QTime below is valid. 24:00:00 gives one
        // day and rest 0; a total of -1 second gives day -1 and rest 86399.
        const int64_t rest = secondsOfDay - days * 86400;
        const QDate wallDate = date.addDays(days);
        const QTime wallTime(int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
        const QDateTime wall(wallDate, wallTime, Qt::LocalTime);
        if (wall.isValid()) {
            micros = microsOf(wall.toMSecsSinceEpoch(), micro);
        } else {
            // A wall time skipped by a spring-forward change: read it with the
            // offset in force before the change, which lands just after it.
            const int64_t asUtc = QDateTime(wallDate, wallTime, Qt::UTC).toMSecsSinceEpoch();
            // For example, where clocks at +1 hour jump from 02:00 to 03:00, 02:30 does not exist.
            // The offset a day earlier is 3600 seconds, so the result is 01:30 UTC, which local
            // clocks show as 03:30.
            const int offset =
                QDateTime::fromMSecsSinceEpoch(asUtc - 86400000, Qt::LocalTime).offsetFromUtc();
            micros = microsOf(asUtc - int64_t(offset) * 1000, micro);
        }
    }
    // A numeric offset is used up in the instant and then forgotten; only the UTC flag remains.
    return Timestamp::fromMicrosSinceEpoch(micros, utc || offsetMinutes.has_value());
}

// Reads exactly count digits or fails. On failure out keeps its old value, and pos is the caller's
// to advance in either case.
bool digits(std::string_view text, size_t pos, size_t count, int &out)
{
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

} // namespace

Timestamp Timestamp::fromQDateTime(const QDateTime &dateTime)
{
    // Only a plain UTC spec sets the flag; a QDateTime with a fixed offset keeps its instant but
    // counts as local. Qt holds milliseconds, so the last three digits are zero.
    return Timestamp(dateTime.toMSecsSinceEpoch() * 1000, dateTime.timeSpec() == Qt::UTC);
}

Timestamp Timestamp::local(int year, int month, int day, int hour, int minute, int second, int micro)
{
    return fromFields(year, month, day, hour, minute, second, micro, false);
}

Timestamp Timestamp::utc(int year, int month, int day, int hour, int minute, int second, int micro)
{
    return fromFields(year, month, day, hour, minute, second, micro, true);
}

int64_t Timestamp::millisSinceEpoch() const
{
    // Floored to match the non-negative remainder that toIso8601 takes; truncation would put times
    // before 1970 one millisecond late.
    return floorDiv(_micros, 1000);
}

QDateTime Timestamp::toQDateTime() const
{
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(millisSinceEpoch(), Qt::UTC);
    return _utc ? dt : dt.toLocalTime();
}

std::string Timestamp::toIso8601() const
{
    const QDateTime dt = toQDateTime();
    const QDate d = dt.date();
    const QTime t = dt.time();
    // Kept from the remainder: the floored second times a million leaves the
    // 64-bit range at its lower end.
    const int64_t remainder = _micros % 1000000;
    // For -1 microsecond this is 999999, and the date part, floored too, is 23:59:59 on
    // 1969-12-31, so together they read .999999.
    const int64_t subSecond = remainder < 0 ? remainder + 1000000 : remainder;
    const int millis = int(subSecond / 1000);
    const int micros = int(subSecond % 1000);
    char buffer[64];
    const int year = d.year();
    int n;
    // Years outside four digits get a sign and six digits, such as +012345, the form tryParse
    // expects after a sign.
    if (year >= 0 && year <= 9999)
        n = std::snprintf(buffer, sizeof buffer, "%04d", year);
    else
        n = std::snprintf(buffer, sizeof buffer, "%+07d", year);
    n += std::snprintf(buffer + n, sizeof buffer - n, "-%02d-%02dT%02d:%02d:%02d.%03d", d.month(), d.day(),
                       t.hour(), t.minute(), t.second(), millis);
    if (micros != 0)
        n += std::snprintf(buffer + n, sizeof buffer - n, "%03d", micros);
    if (_utc)
        n += std::snprintf(buffer + n, sizeof buffer - n, "Z");
    return std::string(buffer, size_t(n));
}

std::optional<Timestamp> Timestamp::tryParse(std::string_view text)
{
    size_t pos = 0;
    int sign = 1;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        sign = text[0] == '-' ? -1 : 1;
        pos = 1;
    }
    int year = 0, month = 0, day = 0;
    // pos is 1 only after a sign, so the sign alone decides between six and four year digits.
    const size_t yearDigits = pos == 1 ? 6 : 4;
    if (!digits(text, pos, yearDigits, year))
        return std::nullopt;
    year *= sign;
    pos += yearDigits;
    // The first dash decides about the second: 2024-01-31 and 20240131 are read, 2024-0131 is
    // refused.
    bool dashed = pos < text.size() && text[pos] == '-';
    if (dashed)
        ++pos;
    if (!digits(text, pos, 2, month))
        return std::nullopt;
    pos += 2;
    if (dashed) {
        if (pos >= text.size() || text[pos] != '-')
            return std::nullopt;
        ++pos;
    }
    if (!digits(text, pos, 2, day))
        return std::nullopt;
    pos += 2;
    // A coarse check only. A day the month lacks, such as 02-31, passes here and is refused by
    // fromFields.
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;

    int hour = 0, minute = 0, second = 0;
    int64_t micro = 0;
    bool utc = false;
    std::optional<int> offset;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')
            return std::nullopt;
        ++pos;
        if (!digits(text, pos, 2, hour))
            return std::nullopt;
        pos += 2;
        // Works on a copy of the position, so a failed part leaves pos before its colon. "10:"
        // therefore stops at the colon and is refused as an unknown zone, while "10" alone is a
        // full hour.
        const auto part = [&](int &out) {
            size_t p = pos;
            if (p < text.size() && text[p] == ':')
                ++p;
            if (!digits(text, p, 2, out))
                return false;
            pos = p + 2;
            return true;
        };
        if (part(minute)) {
            if (part(second)) {
                if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                    ++pos;
                    const size_t start = pos;
                    // Each digit is worth a tenth of the one before, so ".5" gives 500000. From
                    // the seventh digit on the scale is 0, which cuts longer fractions without
                    // rounding.
                    int64_t scale = 100000;
                    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                        micro += (text[pos] - '0') * scale;
                        scale /= 10;
                        ++pos;
                    }
                    if (pos == start)
                        return std::nullopt;
                }
            }
        }
        if (pos < text.size()) {
            if (text[pos] == 'Z' || text[pos] == 'z') {
                utc = true;
                ++pos;
            } else if (text[pos] == '+' || text[pos] == '-') {
                const int offSign = text[pos] == '-' ? -1 : 1;
                ++pos;
                int oh = 0, om = 0;
                if (!digits(text, pos, 2, oh))
                    return std::nullopt;
                pos += 2;
                if (pos < text.size() && text[pos] == ':')
                    ++pos;
                if (pos < text.size()) {
                    if (!digits(text, pos, 2, om))
                        return std::nullopt;
                    pos += 2;
                }
                // Minutes take the sign of the hours: -03:30 is -(180 + 30) = -210 minutes.
                offset = offSign * (oh * 60 + om);
            } else {
                return std::nullopt;
            }
        }
        if (pos != text.size())
            return std::nullopt;
        // Hour 24 is let through, because fromFields carries it into the next day.
        if (hour > 24 || minute > 59 || second > 59)
            return std::nullopt;
    }
    // An impossible date or an instant beyond the range becomes an empty result here, so callers
    // see one kind of failure.
    try {
        return fromFields(year, month, day, hour, minute, second, micro, utc, offset);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

Timestamp Timestamp::parse(std::string_view text)
{
    if (auto parsed = tryParse(text))
        return *parsed;
    throw FormatError("Invalid date format: " + std::string(text));
}

} // namespace kr
