#include "app/update_recovery.h"

#include "modules/libs/log/logger.h"
#include "modules/save_data_processs/atomic_file.h"
#include "platform/file_primitives.h"
#include "updater/ready_channel.h"
#include "updater/recovery_report.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool entry_exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool is_folder(const QString& path)
{
    return files::kind_at(AT_FDCWD, QFile::encodeName(path).constData()) == files::Kind::Folder;
}

// Beside the journal: the digest of the journal the user was told about, at
// the first of these names where no folder stands (a folder there is no
// note of ours, and what it holds is not ours to remove).
QStringList told_paths(const QString& journal)
{
    return {journal + QStringLiteral(".told"), journal + QStringLiteral(".told-note")};
}

// Whatever stands at a note's name, a folder apart.
void forget_told(const QString& journal)
{
    for (const QString& path : told_paths(journal)) {
        if (entry_exists(path) && !is_folder(path))
            ::unlink(QFile::encodeName(path).constData());
    }
}

// What the digest of a journal that cannot be read says stands there: the
// words a note of an earlier start was written with, so that it still matches.
QByteArray kind_text(files::Kind kind)
{
    switch (kind) {
    case files::Kind::CharacterDevice:
    case files::Kind::BlockDevice:
        return QByteArrayLiteral("not a regular file");
    default:
        return files::kind_name(kind);
    }
}

// The content of the regular file at `path`, at most `max_bytes`; whatever
// else stands there (a pipe that would block the open or the read for ever,
// a folder, a device, a symbolic link) is told by `what`, nothing read.
bool read_regular(const QString& path, qint64 max_bytes, QByteArray* data, QByteArray* what)
{
    const files::Read read = files::read_regular(AT_FDCWD, QFile::encodeName(path).constData(), std::size_t(max_bytes));
    if (!read) {
        // Nothing there, a name that could not be looked at, a read that
        // failed: the system's words.
        const bool named = read.kind != files::Kind::Missing && read.kind != files::Kind::Other
                           && read.kind != files::Kind::Regular;
        *what = named ? kind_text(read.kind) : QByteArray::fromStdString(files::errno_text(read.error));
        return false;
    }
    *data = QByteArray::fromStdString(read.bytes);
    if (read.st.st_size > max_bytes)
        *data += "\nsize " + QByteArray::number(qint64(read.st.st_size));
    return true;
}

QByteArray journal_digest(const QString& journal)
{
    QByteArray bytes;
    QByteArray what;
    if (!read_regular(journal, qint64(16) << 20, &bytes, &what))
        return QByteArrayLiteral("unreadable: ") + what;
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The updater's own names in the program folder: what it leaves there when
// it is killed.
QStringList updater_leftovers(const QString& program_dir, const QString& journal)
{
    QStringList found;
    for (const QString& path : {journal, journal + QStringLiteral(".update-tmp"), program_dir + QStringLiteral("/updater.lock"),
                                program_dir + QStringLiteral("/backup_"), program_dir + QStringLiteral("/temp_update")}) {
        if (entry_exists(path))
            found.append(QFileInfo(path).fileName());
    }
    return found;
}

// Beside the journal: what the folder held when a start waited for the
// updater in vain. Only a regular file there is ours.
QString unfinished_path(const QString& journal)
{
    return journal + QStringLiteral(".unfinished");
}

void forget_unfinished(const QString& journal)
{
    const QString path = unfinished_path(journal);
    if (files::kind_at(AT_FDCWD, QFile::encodeName(path).constData()) == files::Kind::Regular)
        ::unlink(QFile::encodeName(path).constData());
}

// The file at `path` as the system knows it: a new file put there (even with
// the same bytes and times) is another one.
QByteArray file_identity(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArrayLiteral("none");
    return QByteArray::number(qulonglong(st.st_dev)) + ' ' + QByteArray::number(qulonglong(st.st_ino)) + ' '
         + QByteArray::number(qlonglong(st.st_size)) + ' ' + QByteArray::number(qulonglong(st.st_mode), 8) + ' '
         + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + ' '
         + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.' + QByteArray::number(qlonglong(st.st_ctim.tv_nsec));
}

// What a recovery finds in the folder: the updater's leftovers, the
// journal's content, and the two updaters that could be asked.
QByteArray folder_state(const QString& program_dir, const QString& journal, const QStringList& leftovers)
{
    QByteArray state = "leftovers " + leftovers.join(QLatin1Char(' ')).toUtf8() + '\n';
    state += "journal " + (entry_exists(journal) ? journal_digest(journal) : QByteArrayLiteral("none")) + '\n';
    for (const QString& updater : {program_dir + QStringLiteral("/updater"), program_dir + QStringLiteral("/backup_/updater")})
        state += QFileInfo(updater).fileName().toUtf8() + ' ' + file_identity(updater) + '\n';
    return state;
}

int g_ready_fd = -1;

} // namespace

void take_updater_ready_channel()
{
    const QByteArray value = qgetenv(updater::kReadyFdVariable);
    if (value.isNull())
        return;
    qunsetenv(updater::kReadyFdVariable);
    bool ok = false;
    const int fd = value.toInt(&ok);
    struct stat st {};
    // Only a socket is ours to write to: a number that names anything else
    // (0, 1, 2, a file) is left alone.
    if (!ok || fd < 3 || ::fstat(fd, &st) != 0 || files::kind_of(st.st_mode) != files::Kind::Socket)
        return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_ready_fd = fd;
}

void tell_updater_window_ready()
{
    if (g_ready_fd < 0)
        return;
    // MSG_NOSIGNAL: an updater that is gone must not end this program.
    if (::send(g_ready_fd, updater::kReadyMark, std::strlen(updater::kReadyMark), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        logger().warning(QStringLiteral("tell_updater_window_ready: ") + QString::fromLocal8Bit(files::errno_text(errno).c_str()));
    ::close(g_ready_fd);
    g_ready_fd = -1;
}

namespace {

// A child of this program that ends with it, however this program ends: a
// repair cut short is taken up again by the next start.
void start_bound_to_us(QProcess& p, const QString& program, const QStringList& arguments, const QString& dir)
{
    p.setProgram(program);
    p.setArguments(arguments);
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    p.setChildProcessModifier([parent] {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
    });
    p.start();
}

enum class Wait { Finished, Stopped, TimedOut, NotStarted };

// Waits for `p` at most `timeout_ms`, asking `stop` every tenth of a second;
// whatever still runs at the end is killed. What it says is kept in `said`
// up to `max_said` bytes; the rest is read and dropped, so that no updater
// that talks without end fills this program's memory.
Wait wait_bounded(QProcess& p, int timeout_ms, const std::function<bool()>& stop, QByteArray* said, qsizetype max_said)
{
    const auto keep = [&] {
        const QByteArray chunk = p.readAll();
        if (said->size() < max_said)
            said->append(chunk.left(max_said - said->size()));
    };
    Wait outcome = Wait::TimedOut;
    QElapsedTimer waited;
    waited.start();
    if (!p.waitForStarted(std::min(timeout_ms, 10000))) {
        outcome = Wait::NotStarted;
    } else {
        for (;;) {
            const bool ended = p.waitForFinished(100) || p.state() == QProcess::NotRunning;
            keep();
            if (ended) {
                outcome = Wait::Finished;
                break;
            }
            if (stop && stop()) {
                outcome = Wait::Stopped;
                break;
            }
            if (waited.elapsed() >= timeout_ms)
                break;
        }
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    return outcome;
}

bool executable_file(const QString& path)
{
    return files::kind_at(AT_FDCWD, QFile::encodeName(path).constData()) == files::Kind::Regular
        && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

} // namespace

UpdateRecovery recover_interrupted_update(const QString& program_dir, int timeout_ms, const std::function<bool()>& stop,
                                          int check_ms, const std::function<void(RecoveryStep, int)>& waiting)
{
    UpdateRecovery r;
    r.journal = program_dir + QStringLiteral("/update_journal.json");
    r.backup = program_dir + QStringLiteral("/backup_");
    const QStringList leftovers = updater_leftovers(program_dir, r.journal);
    const bool journal = entry_exists(r.journal);
    // Settled since a start that told about it: nothing to remember.
    if (!journal)
        forget_told(r.journal);
    if (leftovers.isEmpty()) {
        forget_unfinished(r.journal);
        return r;
    }
    // An earlier start stopped an updater that did not end and left this
    // very state: asking again would only wait as long again.
    {
        const QByteArray state = folder_state(program_dir, r.journal, leftovers);
        QByteArray noted;
        QByteArray what;
        if (read_regular(unfinished_path(r.journal), 8192, &noted, &what) && noted.startsWith(state)) {
            r.outcome = UpdateRecovery::Outcome::Failed;
            r.skipped = true;
            r.reason = QStringLiteral("an earlier start waited for the updater in vain on this same installation (%1); "
                                      "it is not asked again until the journal or the updater changes")
                           .arg(QString::fromUtf8(noted.mid(state.size())).trimmed());
            r.told_reason = QStringLiteral("上次启动时已等待过更新程序，它没能在限定时间内完成修复；这次不再等待它，程序照现在的文件运行。");
            logger().warning(QStringLiteral("recover_interrupted_update: ") + r.reason);
            return r;
        }
    }
    // Why a wait ran out, for the note of the state it left (empty: none
    // did). The updater may have changed the folder before it hung (taken
    // its lock, moved its journal on): the note holds what the next start
    // will find.
    QString timed_out;
    const auto finish = [&] {
        if (r.outcome == UpdateRecovery::Outcome::Failed && !timed_out.isEmpty()) {
            const QByteArray left = folder_state(program_dir, r.journal, updater_leftovers(program_dir, r.journal));
            QString error;
            if (is_folder(unfinished_path(r.journal)))
                error = QStringLiteral("a folder stands at ") + unfinished_path(r.journal);
            else if (!write_file_atomically(unfinished_path(r.journal), left + "why " + timed_out.toUtf8() + '\n', &error))
                error.prepend(unfinished_path(r.journal) + QStringLiteral(": "));
            if (!error.isEmpty())
                logger().error(QStringLiteral("recover_interrupted_update: cannot note the unfinished recovery: ") + error);
        } else {
            forget_unfinished(r.journal);
        }
    };
    QString updater = program_dir + QStringLiteral("/updater");
    logger().warning(journal ? QStringLiteral("recover_interrupted_update: an update was cut short, asking the updater to repair the installation")
                             : QStringLiteral("recover_interrupted_update: an updater left %1 behind, asking the updater to look at them")
                                   .arg(leftovers.join(QStringLiteral(", "))));
    r.outcome = UpdateRecovery::Outcome::Failed;
    if (journal) {
        // An update cut short may have left a new updater that was never
        // seen to run (killed while it was being tried): it must answer
        // first, within a short bound. One that does not is passed over for
        // the copy in the backup, the updater that applied this update.
        QProcess check;
        QByteArray said;
        if (waiting)
            waiting(RecoveryStep::Check, check_ms);
        start_bound_to_us(check, updater, {QStringLiteral("--version")}, program_dir);
        const Wait waited = wait_bounded(check, check_ms, stop, &said, 4096);
        if (waited == Wait::Stopped) {
            r.outcome = UpdateRecovery::Outcome::Stopped;
            r.reason = QStringLiteral("the program was asked to end while the updater was checked");
            return r;
        }
        const bool ended = waited == Wait::Finished && check.exitStatus() == QProcess::NormalExit;
        // An updater from before the answer refuses the argument with its
        // status 2 and a line: it runs as well.
        const bool runs = ended
            && ((check.exitCode() == 0 && said.startsWith("updater ")) || (check.exitCode() == 2 && !said.trimmed().isEmpty()));
        if (!runs) {
            const QString why = waited == Wait::NotStarted ? check.errorString()
                              : waited == Wait::TimedOut ? QStringLiteral("it did not answer --version within %1 s").arg(check_ms / 1000.0)
                              : !ended                   ? QStringLiteral("it ended by a signal when asked for its version")
                                                         : QStringLiteral("it answered --version with status %1").arg(check.exitCode());
            const QString backed_up = r.backup + QStringLiteral("/updater");
            // Only the backup folder itself, never one a link leads to.
            if (waited == Wait::TimedOut)
                timed_out = why;
            if (!is_folder(r.backup) || !executable_file(backed_up)) {
                r.reason = QStringLiteral("the updater cannot run (%1: %2), and the backup holds none: %3")
                               .arg(updater, why, backed_up);
                if (waited == Wait::TimedOut)
                    r.told_reason = QStringLiteral("更新程序在 %1 秒内没有回应，备份中也没有可用的更新程序；以后启动时不再等待它，"
                                                   "除非程序文件夹里的更新程序或更新记录有了变化。")
                                        .arg(check_ms / 1000);
                logger().error(QStringLiteral("recover_interrupted_update: ") + r.reason);
                finish();
                return r;
            }
            logger().warning(QStringLiteral("recover_interrupted_update: the updater cannot run (%1: %2); the one in the backup repairs the installation")
                                 .arg(updater, why));
            updater = backed_up;
        }
    }
    QProcess p;
    QByteArray output;
    if (waiting)
        waiting(journal ? RecoveryStep::Repair : RecoveryStep::Clean, timeout_ms);
    start_bound_to_us(p, updater, {QStringLiteral("--recover"), QLatin1String(kUpdaterLaunchToken)}, program_dir);
    switch (wait_bounded(p, timeout_ms, stop, &output, 64 * 1024)) {
    case Wait::NotStarted:
        r.reason = QStringLiteral("%1: %2").arg(updater, p.errorString());
        break;
    case Wait::Stopped:
        r.outcome = UpdateRecovery::Outcome::Stopped;
        r.reason = QStringLiteral("the program was asked to end while the updater worked");
        break;
    case Wait::TimedOut:
        r.reason = QStringLiteral("the updater did not finish within %1 s and was stopped: %2").arg(timeout_ms / 1000).arg(updater);
        r.told_reason = QStringLiteral("更新程序在 %1 秒内没有完成修复，已被停止；以后启动时不再等待它，"
                                       "除非程序文件夹里的更新程序或更新记录有了变化。")
                            .arg(timeout_ms / 1000);
        timed_out = r.reason;
        break;
    case Wait::Finished: {
        const QString said = QString::fromLocal8Bit(output).trimmed();
        const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (ok && !entry_exists(r.journal)) {
            r.outcome = UpdateRecovery::Outcome::Repaired;
        } else if (ok) {
            // The new program, started by the updater that watches it.
            r.outcome = UpdateRecovery::Outcome::InHand;
        } else {
            r.reason = said.isEmpty() ? QStringLiteral("the updater ended with status %1").arg(p.exitCode()) : said;
        }
        break;
    }
    }
    if (r.outcome == UpdateRecovery::Outcome::Failed)
        logger().error(QStringLiteral("recover_interrupted_update: ") + r.reason);
    finish();
    return r;
}

bool running_program_replaced(const QString& path)
{
    struct stat running {};
    struct stat on_disk {};
    // /proc/self/exe stands for the file this process was made from, even
    // once its name has been given to another file.
    if (path.isEmpty() || ::stat("/proc/self/exe", &running) != 0
        || ::stat(QFile::encodeName(path).constData(), &on_disk) != 0)
        return false;
    return running.st_dev != on_disk.st_dev || running.st_ino != on_disk.st_ino;
}

namespace {

// The box's line on why: the updater's words for a person where it gave
// them, else what the start knows of the reason, in the person's words. The
// English reason is in the log already.
QString shown_reason(const QString& reason)
{
    QStringList shown;
    for (const QString& line : reason.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String(updater::kShownPrefix)))
            shown << line.mid(qsizetype(std::strlen(updater::kShownPrefix)));
    }
    if (!shown.isEmpty())
        return QStringLiteral("原因：") + shown.join(QLatin1Char('\n'));
    if (reason.startsWith(QLatin1String("the updater did not finish in time")))
        return QStringLiteral("原因：更新程序没有在限定的时间内完成检查。");
    if (reason.startsWith(QLatin1String("the updater cannot run")))
        return QStringLiteral("原因：更新程序无法运行，备份中也没有可用的更新程序。");
    if (reason.startsWith(QLatin1String("the updater ended with status")))
        return QStringLiteral("原因：更新程序检查时出错退出了。");
    return QStringLiteral("原因：更新程序无法完成检查（详情已记入日志 logs/mylog.log）。");
}

} // namespace

QString update_recovery_notice(const UpdateRecovery& recovery)
{
    // Without a journal nothing of the installation was changed: the log
    // holds the reason, the user has nothing to look at.
    if (recovery.outcome != UpdateRecovery::Outcome::Failed || !entry_exists(recovery.journal))
        return {};
    const QByteArray digest = journal_digest(recovery.journal);
    for (const QString& path : told_paths(recovery.journal)) {
        QByteArray told;
        QByteArray what;
        if (read_regular(path, 4096, &told, &what) && told == digest)
            return {};
    }
    const bool have_backup = QFileInfo(recovery.backup).isDir();
    const QString backup = have_backup ? QStringLiteral("更新前的版本备份在：%1（已保留，未作改动）").arg(recovery.backup)
                                       : QStringLiteral("没有找到更新前的版本备份（%1 不存在）").arg(recovery.backup);
    const QString advice = have_backup ? QStringLiteral("如果程序运行不正常，请用备份中的文件恢复程序文件夹。")
                                       : QStringLiteral("如果程序运行不正常，请重新安装本程序。");
    const QString text = QStringLiteral("上次中断的更新无法检查，程序文件夹可能不完整。更新记录：%1\n%2\n%3\n\n%4")
                             .arg(recovery.journal, backup, advice,
                                  recovery.told_reason.isEmpty() ? shown_reason(recovery.reason)
                                                                 : QStringLiteral("原因：") + recovery.told_reason);
    QString error = QStringLiteral("a folder stands at every name of the note");
    bool remembered = false;
    for (const QString& path : told_paths(recovery.journal)) {
        if (!is_folder(path) && (remembered = write_file_atomically(path, digest, &error)))
            break;
    }
    // Not remembered: told again at the next start, which is better than never.
    if (!remembered)
        logger().error(QStringLiteral("update_recovery_notice: ") + error);
    logger().warning(QStringLiteral("update recovery: the user is told: ") + text);
    return text;
}
