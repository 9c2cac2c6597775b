#include "app/update_recovery.h"
#include "app/worker_role_list.h"
#include "modules/workers/worker_main.h"

#include "modules/app_settings/app_settings.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    // Video plays through Qt's FFmpeg media backend: Qt 6.4's default
    // (GStreamer) needs codec plugins that are not installed here. The
    // variable counts only before the process makes its first multimedia
    // object, so it is set before anything else.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    register_program_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;

    // Until the desktop window lands, a start loads the settings (creating
    // the data folders on first start), logs, reports the folders and exits.
    QCoreApplication app(argc, argv);
    // Every relative path of the program resolves against the program folder.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    Logger();
    recover_interrupted_update(QCoreApplication::applicationDirPath());
    SettingChangeValue* loaded = nullptr;
    try {
        loaded = &SettingChangeValueFactory::create_setting_change_value();
    } catch (const std::exception& e) {
        // An unreadable settings file stops the start with its reason; the
        // file and the library are left as they are.
        logger().error(QStringLiteral("Oriventa cannot load its settings: ") + QString::fromUtf8(e.what()));
        logger().flush();
        std::fprintf(stderr, "Oriventa cannot load its settings: %s\n", e.what());
        return 1;
    }
    auto& settings = *loaded;
    logger().info(QStringLiteral("Oriventa ") + Settings::instance().SOFT_VERSION() + QStringLiteral(" started"));
    for (const char* key : {"all_data_folder", "thumbnail_folder", "data_index_folder", "temp_folder"}) {
        const QString folder = settings.get_text(key);
        std::printf("%s: %s%s\n", key, folder.toUtf8().constData(),
                    QDir(folder).exists() ? "" : " (missing)");
    }
    logger().flush();
    return 0;
}
