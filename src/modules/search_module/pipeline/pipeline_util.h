#pragma once
// Small helpers shared by the pipeline's source files.

#include "modules/settings/setting_manager.h"  // Json

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace pipeline_detail {

// A job record entry that must be there.
inline const Json& required(const Json& record, const char* key)
{
    if (!record.is_object() || !record.contains(key))
        throw std::invalid_argument(std::string("recognition_param has no ") + key);
    return record.at(key);
}

// The truth value of a job record flag: 1 and 0 act as true and false.
inline bool truthy(const Json& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>() != 0;
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

inline QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

}  // namespace pipeline_detail
