#pragma once
// A point in time with microseconds and a local/UTC flag, written and read as
// ISO-8601: ".mmm", three more digits only for non-zero microseconds, "Z" only
// for UTC. A text without a zone is local time.

#include <QDateTime>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

class Timestamp {
public:
    Timestamp() = default;
    static Timestamp fromMicrosSinceEpoch(int64_t micros, bool utc = false) { return Timestamp(micros, utc); }
    static Timestamp fromMillisSinceEpoch(int64_t millis, bool utc = false) { return Timestamp(millis * 1000, utc); }
    static Timestamp fromQDateTime(const QDateTime &dateTime);
    // Local wall-clock fields (microsecond within the second).
    static Timestamp local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           int micro = 0);
    static Timestamp utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int micro = 0);

    int64_t microsSinceEpoch() const { return _micros; }
    int64_t millisSinceEpoch() const;
    bool isUtc() const { return _utc; }
    Timestamp toUtc() const { return Timestamp(_micros, true); }
    Timestamp toLocal() const { return Timestamp(_micros, false); }
    QDateTime toQDateTime() const;

    Timestamp addMicros(int64_t micros) const { return Timestamp(_micros + micros, _utc); }
    Timestamp addMillis(int64_t millis) const { return addMicros(millis * 1000); }
    Timestamp addSeconds(int64_t seconds) const { return addMicros(seconds * 1000000); }
    int64_t microsUntil(const Timestamp &later) const { return later._micros - _micros; }

    // Same instant, whatever the flag.
    bool isAtSameMomentAs(const Timestamp &other) const { return _micros == other._micros; }
    bool isBefore(const Timestamp &other) const { return _micros < other._micros; }
    bool isAfter(const Timestamp &other) const { return _micros > other._micros; }
    // Equality keeps the flag apart, as a written text would.
    bool operator==(const Timestamp &other) const = default;

    std::string toIso8601() const;
    // Accepts "YYYY-MM-DD", optional "T" or " " and time, fractions up to any
    // length (microseconds kept), "Z" or a numeric offset (gives UTC).
    static std::optional<Timestamp> tryParse(std::string_view text);
    // As tryParse; a text that is not ISO-8601 throws FormatError.
    static Timestamp parse(std::string_view text);

private:
    Timestamp(int64_t micros, bool utc) : _micros(micros), _utc(utc) {}
    int64_t _micros = 0;
    bool _utc = false;
};

} // namespace kr
