#pragma once
// Readers of row maps and received JSON objects for the scan and capture
// operations of the store: an absent member reads as null, and a member of
// another kind reads as absent instead of failing.

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kr::store_rows {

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

inline Json textOrNull(const std::optional<std::string> &value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The guest-resolution operations, whose results name the scan they settle
// as "original_client_scan_id".
inline bool isGuestResolution(const Json &result)
{
    return isText(result, "type", "confirm_existing_guest") || isText(result, "type", "refresh_capture_match");
}

} // namespace kr::store_rows
