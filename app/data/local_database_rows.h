#pragma once
// Small converters between records and store rows, shared by the files of
// LocalDatabase. The readers of row maps and received JSON objects treat an
// absent member as null and a member of another kind as absent.

#include "core/json.h"
#include "data/sqlite_connection.h"
#include "data/stored_receipt.h"

#include <optional>
#include <string>
#include <string_view>

namespace kr::store_rows {

// Flags are stored as 1 or 0; anything but the integer 1 reads as false.
inline bool isOne(const SqlRow &row, const char *column)
{
    const auto &value = row.at(column);
    return value.is_number_integer() && value.get<int64_t>() == 1;
}

inline SqlValue flag(bool value)
{
    return int64_t(value ? 1 : 0);
}

inline SqlValue optionalText(const std::optional<std::string> &value)
{
    if (!value)
        return nullptr;
    return *value;
}

inline SqlValue optionalInt(const std::optional<int64_t> &value)
{
    if (!value)
        return nullptr;
    return *value;
}

inline SqlValue optionalTime(const std::optional<Timestamp> &value)
{
    if (!value)
        return nullptr;
    return value->toIso8601();
}

inline std::optional<std::string_view> optionalView(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

// A value as its column keeps it: a receipt in its compact form when it
// comes back from it unchanged.
inline SqlValue storedValue(std::string_view column, const Json &value)
{
    if (column == "server_receipt_json" && value.is_string())
        if (auto compact = stored_receipt::compact(value.get_ref<const std::string &>()))
            return std::move(*compact);
    return sqlValueFromJson(value);
}

inline const Json &member(const Json &object, const std::string &key)
{
    static const Json none;
    if (!object.is_object())
        return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

inline std::optional<std::string> text(const Json &object, const std::string &key)
{
    const Json &value = member(object, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

inline bool isText(const Json &object, const std::string &key, std::string_view expected)
{
    const Json &value = member(object, key);
    return value.is_string() && value.get_ref<const std::string &>() == expected;
}

// The guest-resolution operations, whose results name the scan they settle
// as "original_client_scan_id".
inline bool isGuestResolution(const Json &result)
{
    return isText(result, "type", "confirm_existing_guest") || isText(result, "type", "refresh_capture_match");
}

} // namespace kr::store_rows
