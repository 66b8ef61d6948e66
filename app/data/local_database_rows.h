#pragma once
// Small converters between records and store rows, shared by the files of
// LocalDatabase.

#include "core/json.h"
#include "data/sqlite_connection.h"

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

} // namespace kr::store_rows
