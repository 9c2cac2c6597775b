/*
 * Keeps an in-memory copy of the known settings and passes changes on to the settings store. The
 * copy is filled once, from one snapshot of the store plus built-in defaults, when the factory
 * first builds the shared object. Reads are answered from the copy under its own mutex, and writes
 * hold that mutex across the store call too. A search read asks the file first and uses the copy
 * as fallback.
 */
#include "setting_change_value.h"

#include "modules/libs/log/logger.h"

#include <iostream>

namespace {

std::unique_ptr<SettingChangeValue> g_access;
std::mutex g_access_mutex;

Json default_for(const std::string& key)
{
    // Every name in keys() needs an entry here: at() throws for a missing one, and the constructor
    // relies on it for keys the file lacks.
    static const Json defaults = Json::parse(R"({
        "thumbnail_folder": "D:\\QuenraVist\\thumbnail",
        "data_index_folder": "D:\\QuenraVist\\index",
        "temp_folder": "D:\\QuenraVist\\temp",
        "all_data_folder": "D:\\QuenraVist",
        "SCAN_TIME": 24,
        "SCAN": 1,
        "NEXT_SCAN_TIME": null,
        "USER_EXPERIENCE_PLAN": 1,
        "set_Window_Flags": 0,
        "close_window": 1,
        "thumbnail_Switch": 1,
        "add_folder_setting": {},
        "last_selected_folder": null,
        "CurrentStep": 0,
        "search_param": {"TOP_K": 120, "PERCENT": 30},
        "main_body_select_value": "其他",
        "switch_state_no": 1,
        "selected_search_folder_list": [],
        "stands": [],
        "tip_times": 0
    })");
    return defaults.at(key);
}

bool is_numberish(const Json& v)
{
    return v.is_number() || v.is_boolean();
}

double as_number(const Json& v)
{
    return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
}

} // namespace

bool json_loosely_equal(const Json& a, const Json& b)
{
    // Booleans join the numbers, so true equals 1 and 24 equals 24.0, while the string "24" fails
    // the type check below.
    if (is_numberish(a) && is_numberish(b)) {
        // A signed -1 and an unsigned 18446744073709551615 share the same 64 bits, so a pair with
        // an unsigned side is not compared as int64, which would call them equal.
        if (a.is_number_integer() && b.is_number_integer()) {
            // Keep 64-bit integers exact.
            if (a.is_number_unsigned() || b.is_number_unsigned())
                return a.get<long double>() == b.get<long double>();
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        }
        return as_number(a) == as_number(b);
    }
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_loosely_equal(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // With equal sizes, finding each key of a in b is enough; the order of keys plays no part.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_loosely_equal(it.value(), *other))
                return false;
        }
        return true;
    }
    return a == b;
}

const std::vector<std::string>& SettingChangeValue::keys()
{
    static const std::vector<std::string> k = {
        "thumbnail_folder", "data_index_folder", "temp_folder", "all_data_folder",
        "SCAN_TIME", "SCAN", "NEXT_SCAN_TIME", "USER_EXPERIENCE_PLAN",
        "set_Window_Flags", "close_window", "thumbnail_Switch", "add_folder_setting",
        "last_selected_folder", "CurrentStep", "search_param", "main_body_select_value",
        "switch_state_no", "selected_search_folder_list", "stands", "tip_times",
    };
    return k;
}

SettingChangeValue::SettingChangeValue() : setting(SettingsManager::instance())
{
    const Json stored = setting.snapshot();
    for (const auto& key : keys()) {
        auto it = stored.find(key);
        // A stored null counts as present and is kept; only an absent key gets its default, such
        // as 24 for SCAN_TIME.
        value_dict[key] = it != stored.end() ? *it : default_for(key);
    }
    std::cout << "SettingSubject " << value_dict.dump() << std::endl;
}

SettingChangeValue& SettingChangeValueFactory::create_setting_change_value()
{
    std::lock_guard lock(g_access_mutex);
    if (!g_access)
        g_access.reset(new SettingChangeValue());
    return *g_access;
}

void SettingChangeValue::reset_for_tests()
{
    std::lock_guard lock(g_access_mutex);
    g_access.reset();
}

Json SettingChangeValue::get_value(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = value_dict.find(key);
    return it == value_dict.end() ? Json() : *it;
}

bool SettingChangeValue::set_value(const std::string& key, const Json& value, bool force)
{
    std::lock_guard lock(mutex_);
    auto it = value_dict.find(key);
    if (it == value_dict.end()) {
        logger().error("set_value unknown settings key: " + key);
        return false;
    }
    // An equal value causes no write and keeps the held form: setting true over 1 leaves 1 unless
    // force is set.
    if (!force && json_loosely_equal(*it, value))
        return true;
    *it = value;
    setting.set_value(key, value);
    return true;
}

bool SettingChangeValue::set_values(const Json& values)
{
    std::lock_guard lock(mutex_);
    if (!values.is_object())
        return false;
    // All names are checked before anything is stored, so one unknown key leaves the copy and the
    // file untouched.
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (value_dict.find(it.key()) == value_dict.end()) {
            logger().error("set_values unknown settings key: " + it.key());
            return false;
        }
    }
    if (!setting.set_values(values))
        return false;
    // The copy follows only after the store has written the file.
    for (auto it = values.begin(); it != values.end(); ++it)
        value_dict[it.key()] = it.value();
    return true;
}

Json SettingChangeValue::get_search_value(const std::string& key)
{
    // This refreshes the store's map, not value_dict. mutex_ is not held here, because get_value
    // locks it and std::mutex is not recursive.
    setting.init_setting();
    Json v = setting.get_value(key);
    return v.is_null() ? get_value(key) : v;
}

QString SettingChangeValue::get_text(const std::string& key) const
{
    const Json v = get_value(key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

bool SettingChangeValue::get_flag(const std::string& key) const
{
    const Json v = get_value(key);
    if (v.is_boolean())
        return v.get<bool>();
    // Any non-zero number is true; null, strings such as "1", lists and maps give false.
    if (v.is_number())
        return v.get<double>() != 0.0;
    return false;
}
