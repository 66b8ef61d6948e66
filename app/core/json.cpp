#include "core/json.h"

#include <cmath>
#include <limits>

namespace kr::json {
namespace {

[[noreturn]] void typeFailure(std::string_view key, std::string_view expected, const Json &got)
{
    throw TypeError("Expected " + std::string(expected) + " for '" + std::string(key) + "', got " +
                    std::string(got.type_name()));
}

const Json &required(const Json &object, std::string_view key, std::string_view expected)
{
    const Json *value = find(object, key);
    if (!value)
        throw TypeError("Missing " + std::string(expected) + " '" + std::string(key) + "'");
    return *value;
}

// Writing, comparing and copying values recurse once per level: a text from
// outside nested a hundred thousand levels deep would overflow the stack.
constexpr int maxDepth = 512;

void checkDepth(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                throw FormatError("Invalid JSON: nested deeper than " + std::to_string(maxDepth) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

std::string dump(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse(std::string_view text)
{
    checkDepth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception &e) {
        throw FormatError(std::string("Invalid JSON: ") + e.what());
    }
}

Json parseObject(std::string_view text)
{
    Json value = parse(text);
    if (!value.is_object())
        throw FormatError("Expected a JSON object");
    return value;
}

const Json *find(const Json &object, std::string_view key)
{
    if (!object.is_object())
        throw TypeError("Expected an object, got " + std::string(object.type_name()));
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string asString(const Json &value, std::string_view what)
{
    if (!value.is_string())
        typeFailure(what, "text", value);
    return value.get<std::string>();
}

int64_t asInt(const Json &value, std::string_view what)
{
    // Non-negative integers are read as unsigned; above the signed range they
    // would wrap to negative values.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
            return int64_t(value.get<uint64_t>());
        throw TypeError("Expected a 64-bit integer for '" + std::string(what) + "', got " + dump(value));
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    typeFailure(what, "an integer", value);
}

int64_t asTruncatedInt(const Json &value, std::string_view what)
{
    if (!value.is_number_float())
        return asInt(value, what);
    const double truncated = std::trunc(value.get<double>());
    // 2^63 is exactly representable; every double below it and at or above
    // -2^63 converts without overflow. NaN fails both tests.
    constexpr double limit = 9223372036854775808.0;
    if (!(truncated >= -limit && truncated < limit))
        throw TypeError("Expected a 64-bit integer for '" + std::string(what) + "', got " + dump(value));
    return int64_t(truncated);
}

Timestamp asTimestamp(const Json &value, std::string_view what)
{
    return Timestamp::parse(asString(value, what));
}

std::string requireString(const Json &object, std::string_view key)
{
    return asString(required(object, key, "text"), key);
}

bool requireBool(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "boolean");
    if (!value.is_boolean())
        typeFailure(key, "a boolean", value);
    return value.get<bool>();
}

int64_t requireInt(const Json &object, std::string_view key)
{
    return asInt(required(object, key, "integer"), key);
}

double requireNumber(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "number");
    if (!value.is_number())
        typeFailure(key, "a number", value);
    return value.get<double>();
}

Timestamp requireTimestamp(const Json &object, std::string_view key)
{
    return asTimestamp(required(object, key, "date"), key);
}

const Json &requireObject(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "object");
    if (!value.is_object())
        typeFailure(key, "an object", value);
    return value;
}

const Json &requireArray(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "list");
    if (!value.is_array())
        typeFailure(key, "a list", value);
    return value;
}

std::optional<std::string> optString(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asString(*value, key);
}

std::optional<bool> optBool(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        typeFailure(key, "a boolean", *value);
    return value->get<bool>();
}

std::optional<int64_t> optInt(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asInt(*value, key);
}

std::optional<int64_t> optTruncatedInt(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asTruncatedInt(*value, key);
}

std::optional<double> optNumber(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        typeFailure(key, "a number", *value);
    return value->get<double>();
}

std::optional<Timestamp> optTimestamp(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asTimestamp(*value, key);
}

const Json *optObject(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value && !value->is_object())
        typeFailure(key, "an object", *value);
    return value;
}

const Json *optArray(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value && !value->is_array())
        typeFailure(key, "a list", *value);
    return value;
}

bool sameValue(const Json &a, const Json &b)
{
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float())
            return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            if ((a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0) ||
                (b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0))
                return false;
            return a.get<uint64_t>() == b.get<uint64_t>();
        }
        return a.get<int64_t>() == b.get<int64_t>();
    }
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameValue(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

} // namespace kr::json
