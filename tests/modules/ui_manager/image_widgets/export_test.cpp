// Export of the last picture search's hits.

#include "grid_fixture.h"

#include "app/main_window.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/result_export.h"

#include <QDirIterator>
#include <QFrame>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

class Export : public GridTest {
protected:
    void TearDown() override { set_export_writer({}); }

    QString make(const QString& relative, QColor colour, const QDateTime& when = {})
    {
        const QString path = relative.endsWith(QStringLiteral(".mp4"))
                                 ? work.write(relative, QByteArray(3 << 20, 'v'))  // several blocks
                                 : save_picture(work.file(relative), solid(30, 20, colour));
        if (when.isValid())
            set_mtime(path, when);
        return path;
    }
    static QStringList names_in(const QString& dir)
    {
        QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }
    bool logged(const QString& needle) const
    {
        for (const QString& line : work.log_lines())
            if (line.contains(needle))
                return true;
        return false;
    }
};

SearchHit hit_of(const QString& path, std::optional<qint64> second = std::nullopt)
{
    return SearchHit{path, 0.9, 1, QFileInfo(path).absolutePath(), second};
}

}  // namespace

TEST_F(Export, CopiesWithoutReplacingAnything)
{
    const QDateTime when(QDate(2021, 3, 4), QTime(5, 6, 7));
    const QString a1 = make(QStringLiteral("one/a.png"), Qt::red, when);
    const QString a2 = make(QStringLiteral("two/a.png"), Qt::green);
    const QString clip = make(QStringLiteral("one/clip.mp4"), Qt::blue);
    const QString gone = work.file(QStringLiteral("one/gone.png"));
    const QString target = work.file(QStringLiteral("out"));
    QDir().mkpath(target);
    const QString taken = make(QStringLiteral("out/a (2).png"), Qt::white);  // not ours: stays
    ASSERT_EQ(::chmod(QFile::encodeName(a1).constData(), 0640), 0);

    const ExportCounts counts = export_images({a1, a2, clip, clip, clip, gone, a1}, target);
    EXPECT_EQ(counts.copied, 3);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(names_in(target), (QStringList{QStringLiteral("a (2).png"), QStringLiteral("a (3).png"),
                                              QStringLiteral("a.png"), QStringLiteral("clip.mp4")}));
    EXPECT_TRUE(near(QImage(target + QStringLiteral("/a.png")).pixelColor(1, 1), Qt::red, 5));
    EXPECT_TRUE(near(QImage(target + QStringLiteral("/a (3).png")).pixelColor(1, 1), Qt::green, 5));
    EXPECT_TRUE(near(QImage(taken).pixelColor(1, 1), Qt::white, 5));
    const QFileInfo copy(target + QStringLiteral("/a.png"));
    EXPECT_EQ(copy.lastModified(), when);
    EXPECT_EQ(copy.permissions() & 0x0fff, QFileInfo(a1).permissions() & 0x0fff);
    EXPECT_TRUE(logged(QStringLiteral("export_picture: ") + gone + QStringLiteral("不存在")));
}

TEST_F(Export, RefusalsAndFailuresLeaveNoPartialFile)
{
    const QString a = make(QStringLiteral("lib/a.png"), Qt::red);
    const QString b = make(QStringLiteral("lib/b.png"), Qt::green);

    // Onto itself: the folder where the file lies.
    ExportCounts counts = export_images({a}, work.file(QStringLiteral("lib")));
    EXPECT_EQ(counts.copied, 0);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(names_in(work.file(QStringLiteral("lib"))), (QStringList{QStringLiteral("a.png"), QStringLiteral("b.png")}));

    // A read-only target folder (for root, whom permissions do not stop, a
    // folder of /proc).
    QString read_only = work.file(QStringLiteral("ro"));
    QDir().mkpath(read_only);
    ASSERT_EQ(::chmod(QFile::encodeName(read_only).constData(), 0555), 0);
    if (::access(QFile::encodeName(read_only).constData(), W_OK) == 0)
        read_only = QStringLiteral("/proc/self");
    counts = export_images({a, b}, read_only);
    EXPECT_EQ(counts.copied, 0);
    EXPECT_EQ(counts.failed, 2);
    ::chmod(QFile::encodeName(work.file(QStringLiteral("ro"))).constData(), 0755);

    // A disk that fills up during the second file.
    const QString full = work.file(QStringLiteral("full"));
    QDir().mkpath(full);
    int writes = 0;
    set_export_writer([&writes](int fd, const char* data, unsigned long size) -> long {
        if (++writes > 1) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    });
    counts = export_images({a, b}, full);
    EXPECT_EQ(counts.copied, 1);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(names_in(full), QStringList{QStringLiteral("a.png")});  // no temporary left behind
    EXPECT_TRUE(logged(QStringLiteral("No space left on device")));
}

TEST_F(Export, CancelStopsBetweenFiles)
{
    const QString a = make(QStringLiteral("lib/a.png"), Qt::red);
    std::atomic<bool> cancel{true};
    const ExportCounts counts = export_images({a}, work.file(QStringLiteral("lib2")), cancel);
    EXPECT_TRUE(counts.cancelled);
    EXPECT_EQ(counts.copied, 0);
}

TEST_F(Export, CollectsEveryHitOfTheMapInOrder)
{
    SearchImageList list;
    QueryPictureResults first;
    first.query_path = QStringLiteral("/q1.png");
    first.hits = {hit_of(QStringLiteral("/l/a.png")), hit_of(QStringLiteral("/l/b.png"))};
    QueryPictureResults split;
    split.query_path = QStringLiteral("/q2.png");
    split.by_crop = true;
    split.crops = {{QStringLiteral("/tmp/c1.png"), {hit_of(QStringLiteral("/l/c.png"))}},
                   {QStringLiteral("/tmp/c2.png"), {hit_of(QStringLiteral("/l/d.mp4"), 3)}}};
    list = {first, split};
    EXPECT_EQ(collect_paths(list), (QStringList{QStringLiteral("/l/a.png"), QStringLiteral("/l/b.png"),
                                                QStringLiteral("/l/c.png"), QStringLiteral("/l/d.mp4")}));
    EXPECT_TRUE(collect_paths({}).isEmpty());
}

// From the button: the warnings, the folder chooser and export_done with the
// counts; a later search does not change what an export copies.
TEST_F(Export, FromTheResultPage)
{
    MainWindow window;
    QFrame grid_frame, bar_frame, page_frame;
    ImageWidgetPictureButton page(&window, &grid_frame, &bar_frame, &page_frame, 170, true, 1000);
    QSignalSpy done(&page, &ImageWidgetPictureButton::export_done);
    int choosers = 0;
    QString chosen;
    ui_dialogs::ScopedHooks hooks({.existing_directory = [&](QWidget*, const QString& caption, const QString&) {
        ++choosers;
        EXPECT_EQ(caption, QStringLiteral("选择文件夹"));
        return chosen;
    }});

    // Nothing from a picture search: a warning, no chooser.
    page.print_all();
    EXPECT_EQ(choosers, 0);
    auto boxes = window.findChildren<QDialog*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.at(0)->windowTitle(), QStringLiteral("警告"));
    delete boxes.at(0);

    const QString a = make(QStringLiteral("lib/a.png"), Qt::red);
    const QString v = make(QStringLiteral("lib/v.mp4"), Qt::blue);
    QueryPictureResults results;
    results.query_path = QStringLiteral("/q.png");
    results.hits = {hit_of(a), hit_of(v, 1), hit_of(v, 2), hit_of(v, 3)};
    window.search_image_list = {results};

    // The chooser cancelled: a warning, no export.
    page.print_all();
    EXPECT_EQ(choosers, 1);
    EXPECT_EQ(window.findChildren<QDialog*>().size(), 1);
    qDeleteAll(window.findChildren<QDialog*>());
    QTest::qWait(50);
    EXPECT_EQ(done.count(), 0);

    chosen = work.file(QStringLiteral("out"));
    QDir().mkpath(chosen);
    page.print_all();
    window.search_image_list = {};  // the user goes back meanwhile
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.at(0).at(0).toInt(), 2);
    EXPECT_EQ(done.at(0).at(1).toInt(), 0);
    EXPECT_EQ(names_in(chosen), (QStringList{QStringLiteral("a.png"), QStringLiteral("v.mp4")}));

    // Two exports into one folder one after the other: no file is written twice.
    window.search_image_list = {results};
    page.print_all();
    page.print_all();
    ASSERT_TRUE(QTest::qWaitFor([&done] { return done.count() == 3; }, 10000));
    EXPECT_EQ(names_in(chosen).size(), 6);
}
