// Runs one relocation of the data root in a process of its own:
//   relocation_probe <working folder> <new root> <kill at> [threads] [nobody]
// <kill at> is "none", "moving" (half the files moved), "moved" (all in
// place, settings not yet switched), "cleaning" (settings switched,
// originals not yet deleted) or "undoing" (the settings could not be
// written, and half the files are back); there the process kills itself
// with SIGKILL, as a power cut or a crash would end it. Exit 0 when the relocation
// completed, 3 when it failed, 2 on bad arguments. "nobody" runs it as the
// user nobody when started as root, so that file permissions apply.

#include "modules/settings/setting_change_value.h"
#include "modules/window_utils/settings_window/data_relocation.h"

#include <QCoreApplication>
#include <QDir>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <grp.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 2;
    if (!QDir::setCurrent(QString::fromLocal8Bit(argv[1])))
        return 2;
    const QString target = QString::fromLocal8Bit(argv[2]);
    const QByteArray kill_at = argv[3];
    const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
    if (argc > 5 && QByteArray(argv[5]) == "nobody" && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 2;
    }

    auto& access = SettingChangeValueFactory::create_setting_change_value();
    const relocation::Folders current{access.get_text("all_data_folder"), access.get_text("thumbnail_folder"),
                                      access.get_text("data_index_folder"), access.get_text("temp_folder")};
    relocation::Plan plan;
    const QString why = relocation::prepare(current, target, &plan);
    if (!why.isEmpty()) {
        std::fprintf(stderr, "refused: %s\n", why.toUtf8().constData());
        return 3;
    }
    relocation::Hooks hooks;
    hooks.threads = threads;
    std::atomic<int> files{0};
    hooks.progress = [&](int done, int total) {
        files = total;
        if (kill_at == "moving" && done >= total / 2)
            std::raise(SIGKILL);
    };
    hooks.phase = [&](relocation::Phase phase) {
        if ((kill_at == "moved" && phase == relocation::Phase::Moved) ||
            (kill_at == "cleaning" && phase == relocation::Phase::Cleaning))
            std::raise(SIGKILL);
    };
    if (kill_at == "undoing") {
        hooks.write_settings = [](const relocation::Folders&) { return false; };
        hooks.undo_progress = [&](int undone) {
            if (undone >= files / 2)
                std::raise(SIGKILL);
        };
    }
    const relocation::Result result = relocation::run(plan, hooks);
    if (!result.ok)
        std::fprintf(stderr, "failed: %s\n", result.error.toUtf8().constData());
    return result.ok ? 0 : 3;
}
