// Another program on the user's desktop, for the steps where a picture comes
// from outside Oriventa: it copies a picture to the clipboard (the X
// clipboard, served for as long as it runs), or it shows a small window from
// which a file can be dragged with the mouse onto another window (the X
// drag-and-drop protocol, driven by the pointer like any drag).
//
//   acceptance_peer copy <picture>   prints "ready" once the clipboard is its
//   acceptance_peer drag <file>      prints "ready" once its window stands at
//                                    the screen's top left; after a drop it
//                                    prints "dropped <n>" (n: Qt's drop action)
//
// It ends with its parent, and after two minutes at the latest.

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>

#include <cstdio>

#include <sys/prctl.h>
#include <csignal>

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

class DragSource : public QLabel {
public:
    explicit DragSource(const QString& file) : file_(file)
    {
        setText(QStringLiteral("drag me"));
        setAlignment(Qt::AlignCenter);
        setStyleSheet(QStringLiteral("background: #2a6; color: white;"));
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file_)});
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("dropped %d\n", int(action));
        std::fflush(stdout);
        QTimer::singleShot(200, qApp, &QCoreApplication::quit);
    }

private:
    QString file_;
};

} // namespace

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: acceptance_peer copy|drag <file>\n");
        return 2;
    }
    const QString mode = args.at(1);
    const QString file = QFileInfo(args.at(2)).absoluteFilePath();
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    std::unique_ptr<DragSource> source;
    if (mode == QLatin1String("copy")) {
        const QImage picture(file);
        if (picture.isNull()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
            return 1;
        }
        QApplication::clipboard()->setImage(picture);
        // The X clipboard is ours once the server says so.
        QTimer::singleShot(300, &app, [] { say("ready"); });
    } else if (mode == QLatin1String("drag")) {
        source = std::make_unique<DragSource>(file);
        source->setGeometry(0, 0, 120, 120);
        source->show();
        QTimer::singleShot(500, &app, [] { say("ready"); });
    } else {
        std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
        return 2;
    }
    return app.exec();
}
