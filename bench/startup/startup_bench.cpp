// Start-up time of the program: from starting the process to the main
// window's first paint, against a program that only loads and shows the same
// form (this benchmark itself with --form-only: the same libraries, the form,
// the dark style sheet, nothing else), as a ratio of medians measured in one
// run; and the resident memory of the program (and of its workers) after
// start.
//
// Then the CPU time of a worker's start: the program in worker mode, its
// output to a pipe and its control channel silent (so it waits for its parent
// as a worker does before its role runs), in its first two seconds; as it is
// started (no BLAS setting: the start gives OpenBLAS one thread), against the
// same start with OPENBLAS_NUM_THREADS=1 given (the libraries loading and
// nothing else: the restart's cost shows in the ratio) and with OpenBLAS's own
// default of a thread per core (every start before), median of the rounds.
//
//   startup_bench [rounds=5]
//
// The program runs from a folder of its own (a hard link of the Oriventa
// beside this benchmark) with stand-in model files, a fresh home and runtime
// folder, on the platform the environment names (offscreen when none).
// Goal: ratio <= 2.0.

#include "app/main_window.h"
#include "modules/forms/main_form.h"
#include "modules/ui_manager/ui_functions/window_chrome.h"
#include "resources/resources_rc.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// --form-only: the form and its style, shown; "first paint" on its first paint.
class PaintTrace : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType() &&
            qobject_cast<MainWindow*>(static_cast<QWidget*>(watched)->window())) {
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, [] {
                std::puts("first paint");
                std::fflush(stdout);
            });
        }
        return false;
    }
};

int form_only(int argc, char** argv)
{
    init_resources();
    QApplication app(argc, argv);
    app.installEventFilter(new PaintTrace(&app));
    MainWindow window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setAttribute(Qt::WA_TranslucentBackground);
    UIFunctions::theme(window, true);
    window.show();
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}

qint64 rss_kb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

QList<qint64> children_of(qint64 pid)
{
    QList<qint64> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 p = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            out.append(p);
    }
    return out;
}

// CPU seconds of a process so far (all its threads, ended ones included) and
// its threads now.
struct ProcessUse {
    double cpu_s = 0;
    int threads = 0;
};

ProcessUse process_use(qint64 pid)
{
    ProcessUse use;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // utime, stime: fields 14 and 15; num_threads: field 20.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 17) {
            use.cpu_s = (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
            use.threads = fields[17].toInt();
        }
    }
    return use;
}

struct Run {
    double ms = -1;
    qint64 rss_kb = 0;
    qint64 workers_kb = 0;
    int workers = 0;
    ProcessUse program;
};

Run run_once(const QString& program, const QStringList& args, const QProcessEnvironment& env, const QString& dir,
             bool memory)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    p.start(program, args);
    QByteArray out;
    Run run;
    while (clock.elapsed() < 60000 && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(50);
        out += p.readAllStandardOutput();
        if (out.contains("first paint")) {
            run.ms = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
    }
    if (memory && run.ms >= 0) {
        QThread::msleep(2000);  // the search process and the deferred steps
        run.rss_kb = rss_kb(p.processId());
        run.program = process_use(p.processId());
        QList<qint64> todo = children_of(p.processId());
        while (!todo.isEmpty()) {
            const qint64 c = todo.takeFirst();
            run.workers_kb += rss_kb(c);
            ++run.workers;
            todo += children_of(c);
        }
    }
    ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(60000))
        p.kill();
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The program in worker mode for a role that waits for its parent: standard
// output to a pipe, a control channel that stays silent. Its use after
// `seconds`, then it is ended.
ProcessUse worker_start(const QString& program, const QProcessEnvironment& env, const QString& dir, double seconds)
{
    std::vector<QByteArray> env_bytes;
    for (const QString& kv : env.toStringList())
        env_bytes.push_back(kv.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& kv : env_bytes)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    int out[2], control[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, control[1], 3);
    const QByteArray folder = QFile::encodeName(dir);
    posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    QByteArray path = QFile::encodeName(program), mode("--oriventa-worker"), role("waiting-for-its-parent");
    char* argv[] = {path.data(), mode.data(), role.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(control[1]);
    ProcessUse use;
    if (spawned == 0) {
        QThread::msleep(static_cast<unsigned long>(seconds * 1000));
        use = process_use(pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    ::close(control[0]);
    return use;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--form-only") == 0)
        return form_only(argc, argv);
    if (argc > 1 && (qstrcmp(argv[1], "--help") == 0 || qstrcmp(argv[1], "-h") == 0)) {
        std::printf("usage: startup_bench [rounds]\n"
                    "  Times the program from its start to the main window's first paint against a\n"
                    "  program that only loads and shows the same form (median of [rounds], default 5),\n"
                    "  and prints the resident memory after start; then the CPU time of a worker's start in its\n"
                    "  first 2 s, as started, with one BLAS thread given and with OpenBLAS's default pool.\n");
        return 0;
    }

    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 5;
    QTemporaryDir tmp;
    const QString root = tmp.path();
    const QString install = root + QStringLiteral("/install");
    for (const QString& d : {install + QStringLiteral("/model"), root + QStringLiteral("/home"), root + QStringLiteral("/run")})
        QDir().mkpath(d);
    QFile::setPermissions(root + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString source = QCoreApplication::applicationDirPath() + QStringLiteral("/Oriventa");
    const QString program = install + QStringLiteral("/Oriventa");
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(program).constData()) != 0 &&
        !QFile::copy(source, program)) {
        std::fprintf(stderr, "cannot place %s\n", qPrintable(source));
        return 1;
    }
    for (const char* name : {"img2_model.onnx", "img_model.onnx", "txt_model.onnx"}) {
        QFile f(install + QStringLiteral("/model/") + QString::fromUtf8(name));
        if (f.open(QIODevice::WriteOnly))
            f.write("stand-in model");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("ORIVENTA_MODEL_HOST"), QString());
    env.insert(QStringLiteral("ORIVENTA_TRACE_FIRST_PAINT"), QStringLiteral("1"));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")) && !env.contains(QStringLiteral("DISPLAY")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // One start of each first: the files land in the page cache for both.
    run_once(program, {}, env, root, false);
    run_once(QCoreApplication::applicationFilePath(), {QStringLiteral("--form-only")}, env, root, false);
    std::vector<double> full, form;
    Run memory;
    for (int i = 0; i < rounds; ++i) {
        const Run r = run_once(program, {}, env, root, i == 0);
        if (i == 0)
            memory = r;
        full.push_back(r.ms);
        form.push_back(run_once(QCoreApplication::applicationFilePath(), {QStringLiteral("--form-only")}, env, root, false).ms);
        std::printf("round %d: program %.0f ms, form only %.0f ms\n", i + 1, full.back(), form.back());
    }
    const double a = median(full);
    const double b = median(form);
    if (a < 0 || b <= 0) {
        std::fprintf(stderr, "a start did not reach its first paint\n");
        return 1;
    }
    std::printf("start to first paint (median of %d): program %.0f ms, form only %.0f ms, ratio %.2f (goal <= 2.0)\n",
                rounds, a, b, a / b);
    std::printf("resident memory 2 s after the first paint: program %.1f MB, %d worker processes %.1f MB\n",
                double(memory.rss_kb) / 1024.0, memory.workers, double(memory.workers_kb) / 1024.0);
    std::printf("the program 2 s after the first paint: %.2f s of CPU since its start, %d threads\n", memory.program.cpu_s,
                memory.program.threads);

    // A worker's start, three ways in turn, so that all see the same load.
    QProcessEnvironment plain = env;
    for (const QString& name : {QStringLiteral("OPENBLAS_NUM_THREADS"), QStringLiteral("GOTO_NUM_THREADS")})
        plain.remove(name);
    QProcessEnvironment one = plain, per_core = plain;
    one.insert(QStringLiteral("OPENBLAS_NUM_THREADS"), QStringLiteral("1"));
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    per_core.insert(QStringLiteral("OPENBLAS_NUM_THREADS"), QString::number(cores));
    std::vector<double> started_cpu, one_cpu, per_core_cpu;
    int started_threads = 0, one_threads = 0, per_core_threads = 0;
    for (int i = 0; i < rounds; ++i) {
        const ProcessUse a = worker_start(program, plain, root, 2.0);
        const ProcessUse b = worker_start(program, one, root, 2.0);
        const ProcessUse c = worker_start(program, per_core, root, 2.0);
        started_cpu.push_back(a.cpu_s);
        one_cpu.push_back(b.cpu_s);
        per_core_cpu.push_back(c.cpu_s);
        started_threads = a.threads;
        one_threads = b.threads;
        per_core_threads = c.threads;
    }
    const double started = median(started_cpu), alone = median(one_cpu), pooled = median(per_core_cpu);
    std::printf("a worker's start, CPU in its first 2 s (median of %d): as started %.3f s (%d threads); with one BLAS "
                "thread given %.3f s (%d threads): %.2f x; with OpenBLAS's default of a thread per core (%d) %.3f s "
                "(%d threads): as started = %.2f x that\n",
                rounds, started, started_threads, alone, one_threads, alone > 0 ? started / alone : 0.0, cores, pooled,
                per_core_threads, pooled > 0 ? started / pooled : 0.0);
    return 0;
}
