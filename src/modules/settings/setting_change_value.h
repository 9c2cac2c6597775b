#pragma once
// The access object through which modules read and change the user's
// settings: twenty keys with defaults, written through the settings store.

#include "setting_manager.h"

#include <string>
#include <vector>

class SettingChangeValue {
public:
    // The stored value for `key`, or null for a key outside the table.
    Json get_value(const std::string& key) const;
    // Stores `value` when it differs from the current one (numbers compared by
    // value, true == 1) or `force` is set; the file is rewritten then. A key
    // outside the table is logged and refused (returns false), nothing changes.
    bool set_value(const std::string& key, const Json& value, bool force = false);
    // Stores several keys in one rewrite of settings.json, all or none: for
    // changes that must never be seen half done (the data folders after a
    // relocation). False for an unknown key (nothing changes) or a failed
    // write (the held values stay as they were).
    bool set_values(const Json& values);
    // The value the settings file holds now (re-read), falling back to this
    // object's own value when the file lacks it or holds null.
    Json get_search_value(const std::string& key);

    // Convenience readers for the common shapes.
    QString get_text(const std::string& key) const;
    bool get_flag(const std::string& key) const;

    static const std::vector<std::string>& keys();
    static void reset_for_tests();

private:
    friend class SettingChangeValueFactory;
    SettingChangeValue();

    SettingsManager& setting;
    Json value_dict = Json::object();
    mutable std::mutex mutex_;
};

class SettingChangeValueFactory {
public:
    static SettingChangeValue& create_setting_change_value();
};

// JSON equality with numbers compared by value and booleans as 0/1.
bool json_loosely_equal(const Json& a, const Json& b);
