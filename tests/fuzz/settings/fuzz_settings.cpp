// settings.json loading and the settings access object on arbitrary file
// contents. Each input starts a fresh store, as a program start would.
#include "fuzz_support.h"
#include "modules/settings/setting_change_value.h"

#include <QDir>
#include <QFile>

#include <exception>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString folder = fuzz_support::scratch_folder();
    QDir scratch(folder);
    for (const QString& name : scratch.entryList({QStringLiteral("settings.json*")}, QDir::Files))
        scratch.remove(name);
    const QString path = folder + QStringLiteral("/settings.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fuzz_support::invariant_broken("cannot write settings.json");
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();

    SettingChangeValue::reset_for_tests();
    SettingsManager::reset_for_tests();
    try {
        SettingsManager& store = SettingsManager::instance(path);
        (void)store.snapshot().dump(-1, ' ', false, Json::error_handler_t::replace);
        SettingChangeValue& access = SettingChangeValueFactory::create_setting_change_value();
        for (const std::string& key : SettingChangeValue::keys()) {
            (void)access.get_value(key);
            (void)access.get_search_value(key);
            (void)access.get_text(key);
            (void)access.get_flag(key);
        }
    } catch (const std::exception&) {
        // A file that cannot be used is refused with a clear error.
    }
    return 0;
}
