/*
 * Runs the start-up's initialisations by name and prints how long each took. load_program_units()
 * walks the names of modules_to_import() in order and hands each to measure_import_time(), which
 * looks it up in a table of units and calls load() on the unit found. The table lives as long as
 * the process and remembers which units have run, so a repeated name costs little more than the
 * lookup. A std::exception from a unit is printed, and the walk goes on with the next name.
 */
#include "app/program_units.h"

#include "fluent/fluent.h"
#include "modules/app_settings/app_settings.h"
#include "modules/libs/core/libs_resources.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"
#include "resources/resources_rc.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>

namespace {

// Gives a unit without work of its own something to call, so load() needs no null check.
void nothing() {}

// A unit of the start-up's list: its initialisation runs once; one that
// fails runs again at the unit's next load. GUI thread only.
struct ProgramUnit {
    void (*init)() = nothing;
    bool loaded = false;

    void load()
    {
        if (loaded)
            return;
        // The order matters: an exception from init() skips the assignment below, so loaded stays
        // false.
        init();
        loaded = true;
    }
};

// The unit of this name, or null.
ProgramUnit* unit(const QString& name)
{
    // Built on the first call, which only stores function pointers; no initialisation runs here. A
    // std::map keeps its nodes in place and nothing is added later, so the returned pointers stay
    // valid.
    static std::map<QString, ProgramUnit> units = [] {
        const std::pair<const char*, void (*)()> table[] = {
            {"modules.db_manager.database_client", nothing},
            {"modules.libs.logger", [] { Logger(); }},
            {"modules.forms.ui_main", init_resources},
            {"modules.app_settings", [] { Settings::instance(); }},
            {"modules.ui_manager.ui_functions", nothing},
            {"modules.app_functions", nothing},
            {"modules.libs.utils", nothing},
            {"modules.libs.work_thread", nothing},
            {"qfluentwidgetspro", nothing},
            {"modules.db_manager.settings_database", nothing},
            {"modules.libs", init_libs},
            // Reads settings.json (and makes the data folders on a first start).
            {"modules.settings", [] { SettingChangeValueFactory::create_setting_change_value(); }},
            {"modules.ui_manager.search_picture_line_edit", nothing},
            {"modules.ui_manager.ui_image_treewidget", nothing},
            {"modules.ui_manager.main_body_select_button_main", nothing},
            {"modules.ui_manager.ui_picture_search_settings", nothing},
            {"modules.window_utils.window_add_folder_guide", nothing},
            {"modules.window_utils.window_camera", nothing},
            {"modules.window_utils.window_face_detect", nothing},
            {"qfluentwidgets", [] { setTheme(currentTheme()); }},
        };
        std::map<QString, ProgramUnit> made;
        for (const auto& [name, init] : table)
            made[QString::fromUtf8(name)] = ProgramUnit{init};
        return made;
    }();
    const auto it = units.find(name);
    return it == units.end() ? nullptr : &it->second;
}

} // namespace

const QStringList& modules_to_import()
{
    // Each name needs an entry in the table of unit(), or loading it ends in "No module named".
    // The second modules.forms.ui_main, sixteenth here, finds loaded already true, so
    // init_resources is not called again.
    static const QStringList list = {
        QStringLiteral("modules.db_manager.database_client"),
        QStringLiteral("modules.libs.logger"),
        QStringLiteral("modules.forms.ui_main"),
        QStringLiteral("modules.app_settings"),
        QStringLiteral("modules.ui_manager.ui_functions"),
        QStringLiteral("modules.app_functions"),
        QStringLiteral("modules.libs.utils"),
        QStringLiteral("modules.libs.work_thread"),
        QStringLiteral("qfluentwidgetspro"),
        QStringLiteral("modules.db_manager.database_client"),
        QStringLiteral("modules.db_manager.settings_database"),
        QStringLiteral("modules.libs"),
        QStringLiteral("modules.settings"),
        QStringLiteral("modules.ui_manager.search_picture_line_edit"),
        QStringLiteral("modules.ui_manager.ui_image_treewidget"),
        QStringLiteral("modules.forms.ui_main"),
        QStringLiteral("modules.ui_manager.main_body_select_button_main"),
        QStringLiteral("modules.ui_manager.ui_picture_search_settings"),
        QStringLiteral("modules.window_utils.window_add_folder_guide"),
        QStringLiteral("modules.window_utils.window_camera"),
        QStringLiteral("modules.window_utils.window_face_detect"),
        QStringLiteral("qfluentwidgets"),
    };
    return list;
}

void measure_import_time(const QString& module_name)
{
    const auto start = std::chrono::steady_clock::now();
    try {
        ProgramUnit* u = unit(module_name);
        // Thrown so that the handler below reports an unknown name like a failed initialisation.
        if (!u)
            throw std::runtime_error("No module named '" + module_name.toStdString() + "'");
        u->load();
    } catch (const std::exception& e) {
        std::printf("导入 %s 时发生错误: %s\n", module_name.toUtf8().constData(), e.what());
        std::fflush(stdout);
        // The failure stops here. run_application() calls create_setting_change_value() again
        // itself, inside a try block that does end the start.
        return;
    }
    // A steady clock is unaffected by changes to the system time. The span includes the lookup
    // and, for the first name, building the table.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("导入 %s 所需的时间: %.6f 秒\n", module_name.toUtf8().constData(), seconds);
    std::fflush(stdout);
}

void load_program_units()
{
    for (const QString& name : modules_to_import())
        measure_import_time(name);
}
