// Start-up time of the program: from starting the process to the main
// window's first paint, against a program that only loads and shows the same
// form (this benchmark itself with --form-only: the same libraries, the form,
// the dark style sheet, nothing else), as a ratio of medians measured in one
// run; and the resident memory of the program (and of its workers) after
// start.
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

struct Run {
    double ms = -1;
    qint64 rss_kb = 0;
    qint64 workers_kb = 0;
    int workers = 0;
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

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--form-only") == 0)
        return form_only(argc, argv);
    if (argc > 1 && (qstrcmp(argv[1], "--help") == 0 || qstrcmp(argv[1], "-h") == 0)) {
        std::printf("usage: startup_bench [rounds]\n"
                    "  Times the program from its start to the main window's first paint against a\n"
                    "  program that only loads and shows the same form (median of [rounds], default 5),\n"
                    "  and prints the resident memory after start.\n");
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
    return 0;
}
