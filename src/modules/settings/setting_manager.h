#pragma once
// The store of the user's persistent settings in settings.json (working
// folder). One per process; every change rewrites the whole file before
// set_value returns. On first creation it makes sure the four data folders
// exist and, on a new installation, chooses and stores them.

#include <nlohmann/json.hpp>

#include <QString>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

using Json = nlohmann::ordered_json;

// settings.json exists but could not be read completely (no descriptor left,
// locked, unreadable, not a regular file): says nothing about its content.
class SettingsReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// settings.json was read completely and does not parse as JSON.
class SettingsDamagedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SettingsManager {
public:
    // The process's store; the first call loads the file and sets up the data
    // folders. Later calls ignore `settings_file`.
    static SettingsManager& instance(const QString& settings_file = QStringLiteral("settings.json"));

    // Stored value, or `def` when the key is absent (a stored null stays null).
    Json get_value(const std::string& key, const Json& def = nullptr) const;
    // Stores the value (new keys go last) and rewrites the file.
    void set_value(const std::string& key, const Json& value);
    // Stores every member of `values` with one rewrite of the file: all of
    // them or, when the file cannot be written, none (the map is restored).
    bool set_values(const Json& values);
    // Re-reads the file; a file that cannot be parsed keeps the current map.
    bool init_setting();
    // Parsed file content, or an empty object when there is no file. Throws
    // SettingsReadError when the file cannot be read completely and
    // SettingsDamagedError when what was read does not parse.
    Json load_settings() const;
    // Writes the whole map (temporary file, then rename). False on failure
    // and in a read-only process.
    bool save_settings();

    QString settings_file() const { return settings_file_; }
    Json snapshot() const;

    // A read-only process (every worker process) reads settings.json but
    // never renames, resets or rewrites it: a damaged file is an error there,
    // and set_value changes only the process's own map.
    static void set_read_only(bool read_only);
    static bool read_only();

    // Forgets the process's store so the next instance() starts afresh.
    static void reset_for_tests();

private:
    explicit SettingsManager(const QString& file);
    void initialise();
    void mkdir_all_data_folder();
    void mkdir_existing();
    void mkdir_and_save(const std::string& folder_key);

    QString settings_file_;
    Json settings_ = Json::object();
    mutable std::recursive_mutex mutex_;
};

// True when a folder can be created inside `path`.
bool check_write_permission(const QString& path);

// Where a default data-folder path of the Windows form ("D:\QuenraVist3\temp")
// lands on this machine when drive D: is not writable.
QString fallback_data_path(const QString& windows_default);
