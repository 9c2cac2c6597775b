#include "setting_manager.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/logger.h"
#include "platform/platform_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace {

std::unique_ptr<SettingsManager> g_store;
std::recursive_mutex g_store_mutex;

const char* const kFolderKeys[] = {"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"};

QString builtin_default(const std::string& key)
{
    if (key == "all_data_folder")
        return Settings::all_data_folder;
    if (key == "thumbnail_folder")
        return Settings::thumbnail_folder;
    if (key == "data_index_folder")
        return Settings::data_index_folder;
    return Settings::temp_folder;
}

// A stored value that does not name an installation: null, "", false, 0, or
// an empty list or map.
bool is_empty_value(const Json& v)
{
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_number() && v.get<double>() == 0.0) || ((v.is_array() || v.is_object()) && v.empty());
}

void say(const std::string& text)
{
    std::cout << text << std::endl;
}

std::atomic<bool> g_read_only{false};

// "settings.json.damaged-<time>", with a counter when that name is taken (a
// second damaged file within the same second). Empty when no name is free.
QString unused_aside_name(const QString& settings_file)
{
    const QString base = settings_file + QStringLiteral(".damaged-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 0; n < 1000; ++n) {
        const QString name = n == 0 ? base : base + QLatin1Char('-') + QString::number(n);
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink())
            return name;
    }
    return {};
}

} // namespace

SettingsManager& SettingsManager::instance(const QString& settings_file)
{
    std::lock_guard lock(g_store_mutex);
    if (!g_store) {
        std::unique_ptr<SettingsManager> store(new SettingsManager(settings_file));
        store->initialise();
        g_store = std::move(store);
    }
    return *g_store;
}

void SettingsManager::set_read_only(bool read_only)
{
    g_read_only = read_only;
}

bool SettingsManager::read_only()
{
    return g_read_only;
}

void SettingsManager::reset_for_tests()
{
    std::lock_guard lock(g_store_mutex);
    g_store.reset();
}

SettingsManager::SettingsManager(const QString& file) : settings_file_(file) {}

void SettingsManager::initialise()
{
    try {
        settings_ = load_settings();
    } catch (const SettingsDamagedError& e) {
        // A worker reads the application's file; it is the application's to
        // judge and replace.
        if (read_only())
            throw;
        // A damaged file must not stop the program nor be lost: keep it aside
        // under a name of its own and start from the defaults. Without a kept
        // copy nothing may replace it.
        const QString aside = unused_aside_name(settings_file_);
        if (aside.isEmpty() || !QFile::rename(settings_file_, aside))
            throw std::runtime_error(std::string(e.what()) + "; the file could not be kept aside, so it is left as it is");
        logger().error(QStringLiteral("SettingsManager: ") + QString::fromUtf8(e.what()) +
                       QStringLiteral("; the file was kept as ") + aside + QStringLiteral(" and defaults are used"));
        settings_ = Json::object();
    }
    if (!settings_.is_object()) {
        if (read_only())
            throw SettingsDamagedError("settings file " + settings_file_.toStdString() + " does not hold an object");
        logger().error(QStringLiteral("SettingsManager: settings file does not hold an object; defaults are used"));
        settings_ = Json::object();
    }
    mkdir_all_data_folder();
}

Json SettingsManager::load_settings() const
{
    QFile file(settings_file_);
    if (!file.exists())
        return Json::object();
    // Anything short of the whole file read (no descriptor left, a lock, a
    // read error, something that is not a file) says nothing about its
    // content: a read failure, never a damaged file.
    const auto unreadable = [&](const QString& why) {
        return SettingsReadError("cannot read " + settings_file_.toStdString() + ": " + why.toStdString());
    };
    if (!QFileInfo(settings_file_).isFile())
        throw unreadable(QStringLiteral("not a regular file"));
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable(file.errorString());
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError || !file.atEnd())
        throw unreadable(file.errorString());
    try {
        return Json::parse(data.constData(), data.constData() + data.size());
    } catch (const nlohmann::json::exception& e) {
        throw SettingsDamagedError(std::string("invalid JSON in settings file: ") + e.what());
    }
}

bool SettingsManager::init_setting()
{
    try {
        Json fresh = load_settings();
        std::lock_guard lock(mutex_);
        settings_ = fresh.is_object() ? std::move(fresh) : Json::object();
        return true;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("init_setting ") + QString::fromUtf8(e.what()));
        return false;
    }
}

Json SettingsManager::get_value(const std::string& key, const Json& def) const
{
    std::lock_guard lock(mutex_);
    auto it = settings_.find(key);
    return it == settings_.end() ? def : *it;
}

Json SettingsManager::snapshot() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

void SettingsManager::set_value(const std::string& key, const Json& value)
{
    std::lock_guard lock(mutex_);
    settings_[key] = value;
    save_settings();
}

bool SettingsManager::set_values(const Json& values)
{
    std::lock_guard lock(mutex_);
    if (!values.is_object())
        return false;
    const Json before = settings_;
    for (auto it = values.begin(); it != values.end(); ++it)
        settings_[it.key()] = it.value();
    if (save_settings())
        return true;
    settings_ = before;
    return false;
}

bool SettingsManager::save_settings()
{
    std::lock_guard lock(mutex_);
    if (read_only()) {
        // The value stays in this process's map; the file is the application's.
        logger().warning(QStringLiteral("SettingsManager: settings are read-only in this process; not saved"));
        return false;
    }
    say("Saving settings...");
    try {
        const std::string text = settings_.dump(4, ' ', false, Json::error_handler_t::strict);
        // Readers in other processes re-read this file at any time: write a
        // temporary file and rename it so nobody sees a half-written one.
        QSaveFile out(settings_file_);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
            throw std::runtime_error(out.errorString().toStdString());
        out.write(text.data(), static_cast<qint64>(text.size()));
        if (!out.commit())
            throw std::runtime_error(out.errorString().toStdString());
        return true;
    } catch (const std::exception& e) {
        say(std::string("Error saving settings: ") + e.what());
        return false;
    }
}

void SettingsManager::mkdir_all_data_folder()
{
    if (!is_empty_value(get_value("all_data_folder")))
        mkdir_existing();
    else
        for (const char* key : kFolderKeys)
            mkdir_and_save(key);
}

void SettingsManager::mkdir_existing()
{
    for (const char* key : kFolderKeys) {
        const Json v = get_value(key);
        if (!v.is_string() || v.get<std::string>().empty())
            continue;
        const QString path = QString::fromStdString(v.get<std::string>());
        if (!QFileInfo::exists(path) && !QDir().mkpath(path))
            // The folder may be on a drive that is gone; the rest of the
            // program reports the missing folder to the user.
            logger().error(QStringLiteral("创建文件夹 ") + path + QStringLiteral(" 时发生错误: cannot create folder"));
    }
}

void SettingsManager::mkdir_and_save(const std::string& folder_key)
{
    QString path = builtin_default(folder_key);
    if (!check_write_permission(preferred_data_root()))
        path = fallback_data_path(path);
    path = to_native_layout(path);
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path.toStdString(), ec);
    if (!ec)
        p = std::filesystem::weakly_canonical(p, ec);
    const QString resolved = QString::fromStdString(p.lexically_normal().string());
    ec.clear();
    std::filesystem::create_directories(resolved.toStdString(), ec);
    if (ec) {
        logger().error(QStringLiteral("创建文件夹 ") + resolved + QStringLiteral(" 时发生错误: ") +
                       QString::fromStdString(ec.message()));
        return;
    }
    set_value(folder_key, resolved.toStdString());
}

bool check_write_permission(const QString& path)
{
    const std::filesystem::path probe = std::filesystem::path(path.toStdString()) / "Quenra_temp_test_dir";
    std::error_code ec;
    if (std::filesystem::create_directory(probe, ec) && !ec) {
        // A probe folder that cannot be removed again is a failed probe, not
        // a writable place.
        if (std::filesystem::remove(probe, ec) && !ec) {
            say("有权限在指定路径创建文件夹。");
            return true;
        }
        if (!ec)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (!ec)
        ec = std::make_error_code(std::errc::file_exists);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system) {
        say("没有权限在指定路径创建文件夹。");
        return false;
    }
    // A place that does not exist (the drive D: of the Windows defaults,
    // which this platform never has) is no error: the fallback applies.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return false;
    say("检查权限时发生错误: " + ec.message());
    return false;
}

QString fallback_data_path(const QString& windows_default)
{
    QString p = windows_default;
    p.replace(QStringLiteral("D:"), local_app_data_folder());
    return p;
}
