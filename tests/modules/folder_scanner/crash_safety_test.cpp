// Scan, loader and save processes killed with SIGKILL at several points,
// then rescans: every kill ends its job with an error (never as a normal end
// that marks the folder complete), after every round the library database,
// the index file and the thumbnails agree, and the last rescan leaves every
// readable file indexed and no half-written thumbnail behind.
// ORIVENTA_CRASH_ROUNDS=<n> runs n rounds on a larger folder.
#include "scanner_test_support.h"

#include "modules/libs/media/media_worker_roles.h"

#include <QScopeGuard>

using namespace scan_e2e;

namespace {

enum class Kill { ScanAtStart, LoaderMidLoad, ScanBetweenBatches, SaveMidSave, SaveWhileStaging };

class CrashSafety : public ScanE2ETest {
protected:
    int thumbnails_written() const
    {
        int n = 0;
        QDirIterator it(setting_text("thumbnail_folder") + QStringLiteral("/4242"), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            n += it.fileName().endsWith(QStringLiteral(".jpg")) ? 1 : 0;
        }
        return n;
    }

    // Thumbnails staged and not yet put in place (the atomic writer's
    // temporary files).
    QStringList staged_thumbnails() const
    {
        QStringList out;
        QDirIterator it(setting_text("thumbnail_folder") + QStringLiteral("/4242"), {QStringLiteral("*.jpg.tmp-*")},
                        QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }

    // Where a save process held at its staged thumbnails notes its id.
    QString staged_note(int round) const { return work.file(QStringLiteral("staged-%1").arg(round)); }

    // Runs one job of `scanner` and kills a process of it as `how` says.
    // Returns false when the job ended before the kill could be made.
    bool kill_during_job(FolderScanner& scanner, QSignalSpy& ended, QSignalSpy& progress, Kill how, int round)
    {
        const int before = ended.size();
        const qint64 scan_pid = scanner.add_folder_thread->scan_pid();
        const int thumbs = thumbnails_written();
        QElapsedTimer t;
        t.start();
        while (ended.size() == before && t.elapsed() < 120000) {
            progress.wait(20);
            bool now = false;
            qint64 victim = scan_pid;
            bool counts_seen = false, started = false;
            for (const auto& args : progress) {
                const QVariantMap m = args.at(0).toMap();
                started |= m.value(QStringLiteral("label_text")).toString() == QStringLiteral("启动中...");
                counts_seen |= m.contains(QStringLiteral("processed_items"))
                               && m.value(QStringLiteral("estimated_time_remaining")).toString()
                                      != QStringLiteral("时间预估中...");
            }
            switch (how) {
            case Kill::ScanAtStart:
                now = started;
                break;
            case Kill::ScanBetweenBatches:
                now = counts_seen;
                break;
            case Kill::LoaderMidLoad: {
                const auto loaders = worker_children(scan_pid, QString::fromLatin1(kImageLoaderRole));
                if (!loaders.empty() && counts_seen) {
                    victim = loaders[0];
                    now = true;
                }
                break;
            }
            case Kill::SaveMidSave: {
                const auto saves = worker_children(scan_pid, QStringLiteral("save"));
                if (!saves.empty() && thumbnails_written() > thumbs) {
                    victim = saves[0];
                    now = true;
                }
                break;
            }
            case Kill::SaveWhileStaging: {
                // The save process notes its id once it stands with staged
                // thumbnails that it has not put in place, and waits there.
                QFile note(staged_note(round));
                if (!note.open(QIODevice::ReadOnly))
                    break;
                const qint64 pid = note.readAll().toLongLong();
                const auto saves = worker_children(scan_pid, QStringLiteral("save"));
                if (std::find(saves.begin(), saves.end(), pid) == saves.end() || staged_thumbnails().isEmpty()) {
                    ADD_FAILURE() << "the process held at its staged thumbnails is no save process of the job, "
                                     "or has none staged";
                    return false;
                }
                victim = pid;
                now = true;
                break;
            }
            }
            if (now) {
                ::kill(pid_t(victim), SIGKILL);
                return true;
            }
        }
        return false;
    }
};

TEST_F(CrashSafety, KilledScansAndSavesLeaveAConsistentLibrary)
{
    const int rounds = qEnvironmentVariableIntValue("ORIVENTA_CRASH_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("ORIVENTA_CRASH_ROUNDS")
                           : 5;
    const int pictures = rounds > 3 ? 300 : 40;
    QStringList readable;
    for (int i = 0; i < pictures; ++i)
        readable << picture(QStringLiteral("d%1/p%2.png").arg(i % 4).arg(i), unsigned(i + 7), 320, 240);
    readable << make_video(folder_path + QStringLiteral("/v1.mp4"), 3, 1)
             << make_video(folder_path + QStringLiteral("/d1/v2.mp4"), 2, 2);
    QStringList all = readable;
    all << work.write(QStringLiteral("lib/empty.jpg"), QByteArray())
        << work.write(QStringLiteral("lib/d2/text.png"), "no picture");

    FolderScanner scanner;
    QSignalSpy ended(&scanner, &FolderScanner::job_ended);
    QSignalSpy progress(&scanner, &FolderScanner::add_folder_process);
    const Kill modes[] = {Kill::ScanAtStart, Kill::LoaderMidLoad, Kill::ScanBetweenBatches, Kill::SaveMidSave,
                          Kill::SaveWhileStaging};
    constexpr int kModes = int(std::size(modes));
    const auto no_hold_after = qScopeGuard([] { qunsetenv("ORIVENTA_TEST_HOLD_STAGED"); });
    for (int round = 0; round < rounds; ++round) {
        progress.clear();
        // A batch's thumbnails stand staged only for the moment between
        // their writes and their renames; the save process of this round
        // waits there until it is killed.
        if (modes[round % kModes] == Kill::SaveWhileStaging)
            qputenv("ORIVENTA_TEST_HOLD_STAGED", QFile::encodeName(staged_note(round)));
        else
            qunsetenv("ORIVENTA_TEST_HOLD_STAGED");
        if (round == 0)
            scanner.add_folder_to_library(import_record());
        else
            scanner.scan_one_folder(folder_path);
        ASSERT_TRUE(scanner.add_folder_thread);
        const bool killed = kill_during_job(scanner, ended, progress, modes[round % kModes], round);
        // A save process that was not killed goes on.
        work.write(QStringLiteral("staged-%1.release").arg(round), QByteArray());
        ASSERT_TRUE(killed) << "the job ended before its kill, round " << round;
        const auto end = wait_job(ended);
        ASSERT_TRUE(end.has_value()) << "round " << round;
        EXPECT_FALSE(*end) << "a killed process is no normal end, round " << round;
        const Kill how = modes[round % kModes];
        if (how == Kill::SaveWhileStaging)
            EXPECT_FALSE(staged_thumbnails().isEmpty()) << "the kill left no staged thumbnail, round " << round;
        if (how == Kill::LoaderMidLoad || how == Kill::SaveMidSave || how == Kill::SaveWhileStaging) {
            // The scan process lived on: it reported the failure itself.
            bool error_record = false;
            for (const auto& args : progress)
                error_record |= args.at(0).toMap().contains(QStringLiteral("error_text"));
            EXPECT_TRUE(error_record) << "round " << round;
        }
        EXPECT_EQ(sql.get_folder(folder_path)["folder_info"]["image_storage_complete"], 0) << "round " << round;
        check_invariants(all, false);
        if (HasFailure())
            return;
    }
    qunsetenv("ORIVENTA_TEST_HOLD_STAGED");
    // Rescans without interruption until nothing is left to analyse.
    for (int i = 0; i < 3; ++i) {
        progress.clear();
        scanner.scan_one_folder(folder_path);
        ASSERT_EQ(wait_job(ended), std::optional<bool>(true));
        if (found_nothing_new(progress))
            break;
    }
    check_invariants(all, true);
    // What a killed save process had staged went with a later job.
    const QStringList staged = staged_thumbnails();
    EXPECT_TRUE(staged.isEmpty()) << staged.join(QLatin1Char('\n')).toStdString();
    const Stored s = stored();
    std::set<QString> indexed;
    for (const auto& [path, rows] : s.rows)
        if (rows[0].status == 0 && QFile::exists(thumbnail(folder_path + QLatin1Char('/') + path)))
            indexed.insert(folder_path + QLatin1Char('/') + path);
    EXPECT_EQ(indexed, std::set<QString>(readable.begin(), readable.end()));
}

} // namespace
