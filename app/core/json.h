#pragma once
// The one JSON codec: ordered objects (insertion order kept, integers told from
// fractions) and strict readers. A wrong kind of value is a TypeError; a value
// of the right kind but a bad form (a date) is a FormatError.

#include "core/errors.h"
#include "core/timestamp.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kr {

using Json = nlohmann::ordered_json;

namespace json {

// Compact text: no blanks, keys in insertion order, numbers in shortest form.
std::string dump(const Json &value);
// Parses text; invalid JSON throws FormatError.
Json parse(std::string_view text);
// Parses text expected to hold an object; anything else throws FormatError.
Json parseObject(std::string_view text);

// Member lookup: nullptr when the key is absent or holds null. A non-object
// `object` is a TypeError.
const Json *find(const Json &object, std::string_view key);

// Required members: absent, null or of another kind throw TypeError.
std::string requireString(const Json &object, std::string_view key);
bool requireBool(const Json &object, std::string_view key);
int64_t requireInt(const Json &object, std::string_view key);
double requireNumber(const Json &object, std::string_view key);
Timestamp requireTimestamp(const Json &object, std::string_view key);
const Json &requireObject(const Json &object, std::string_view key);
const Json &requireArray(const Json &object, std::string_view key);

// Optional members: absent or null give nullopt; another kind throws TypeError.
std::optional<std::string> optString(const Json &object, std::string_view key);
std::optional<bool> optBool(const Json &object, std::string_view key);
// Integers only: a fraction such as 1.5 (or 3.0), or an integer outside the
// 64-bit signed range, is a TypeError.
std::optional<int64_t> optInt(const Json &object, std::string_view key);
// Integers, or fractions truncated towards zero (3.9 reads 3); a fraction
// outside the 64-bit signed range is a TypeError.
std::optional<int64_t> optTruncatedInt(const Json &object, std::string_view key);
std::optional<double> optNumber(const Json &object, std::string_view key);
std::optional<Timestamp> optTimestamp(const Json &object, std::string_view key);
const Json *optObject(const Json &object, std::string_view key);
const Json *optArray(const Json &object, std::string_view key);

// Value conversions with the same rules.
std::string asString(const Json &value, std::string_view what = "value");
int64_t asInt(const Json &value, std::string_view what = "value");
int64_t asTruncatedInt(const Json &value, std::string_view what = "value");
Timestamp asTimestamp(const Json &value, std::string_view what = "value");

// True for integers stored as such (not 3.0).
inline bool isInteger(const Json &value) { return value.is_number_integer(); }

// Compares decoded values: 3 (integer) equals 3 read back as integer, numbers
// compare by value (1 equals 1.0), objects compare by members regardless of
// order, lists in order.
bool sameValue(const Json &a, const Json &b);

// The value, or null when there is none.
template <typename T>
Json orNull(const std::optional<T> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A time in its ISO-8601 written form, or null when there is none.
inline Json orNull(const std::optional<Timestamp> &value)
{
    return value ? Json(value->toIso8601()) : Json(nullptr);
}

} // namespace json
} // namespace kr
