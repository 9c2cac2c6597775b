// Export of the last picture search's hits.

#include "grid_fixture.h"

#include "app/main_window.h"
#include "fluent/buttons.h"
#include "fluent/message_box.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/image_widgets/export_close.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/result_export.h"
#include "platform/file_primitives.h"

#include <QDirIterator>
#include <QFrame>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

class Export : public GridTest {
protected:
    void TearDown() override
    {
        set_export_writer({});
        files::test_seam::set_no_replace_error(0);
        files::test_seam::set_unlink_error(0);
    }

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

    // A named pipe where a picture was: told, never waited on.
    const QString pipe = work.file(QStringLiteral("lib/pipe.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString from_pipe = work.file(QStringLiteral("from_pipe"));
    QDir().mkpath(from_pipe);
    counts = export_images({pipe}, from_pipe);
    EXPECT_EQ(counts.copied, 0);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(names_in(from_pipe), QStringList{});
    EXPECT_TRUE(logged(pipe + QStringLiteral(": not a file")));
    ::unlink(QFile::encodeName(pipe).constData());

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
    set_export_writer({});

    // A file system without a rename that never replaces, where the
    // temporary name cannot be removed once linked to the picture's name:
    // a failure, not a copy under two names.
    const QString stuck = work.file(QStringLiteral("stuck"));
    QDir().mkpath(stuck);
    files::test_seam::set_no_replace_error(EINVAL);
    files::test_seam::set_unlink_error(EPERM);
    counts = export_images({a}, stuck);
    files::test_seam::set_no_replace_error(0);
    files::test_seam::set_unlink_error(0);
    EXPECT_EQ(counts.copied, 0);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(names_in(stuck), QStringList{});
    EXPECT_TRUE(logged(stuck + QStringLiteral("/a.png: Operation not permitted")));
}

// Names up to the longest the target takes (255 bytes) export, also a second
// time, when every name is taken and the copies get numbers.
TEST_F(Export, NamesUpToTheLongestExport)
{
    QStringList sources;
    for (const int length : {233, 240, 255})
        sources.append(make(QStringLiteral("lib/") + QString(length - 4, QLatin1Char('n')) + QStringLiteral(".png"),
                            Qt::red));
    // 83 three-byte characters, "ab" and ".png": 255 bytes.
    sources.append(make(QStringLiteral("lib/") + QString(83, QChar(0x957F)) + QStringLiteral("ab.png"), Qt::green));
    const QString target = work.file(QStringLiteral("out"));
    QDir().mkpath(target);
    for (int round = 1; round <= 2; ++round) {
        const ExportCounts counts = export_images(sources, target);
        EXPECT_EQ(counts.copied, 4) << "round " << round;
        EXPECT_EQ(counts.failed, 0) << "round " << round;
    }
    const QStringList names = names_in(target);
    EXPECT_EQ(names.size(), 8);
    for (const QString& name : names) {
        EXPECT_LE(QFile::encodeName(name).size(), 255) << name.toStdString();
        EXPECT_FALSE(name.endsWith(QStringLiteral(".part"))) << name.toStdString();
    }
    EXPECT_TRUE(names.contains(QString(82, QChar(0x957F)) + QStringLiteral(" (2).png")));
}

TEST_F(Export, CancelStopsBetweenFiles)
{
    const QString a = make(QStringLiteral("lib/a.png"), Qt::red);
    std::atomic<bool> cancel{true};
    const ExportCounts counts = export_images({a}, work.file(QStringLiteral("lib2")), cancel);
    EXPECT_TRUE(counts.cancelled);
    EXPECT_EQ(counts.copied, 0);
}

// From the button: the warnings, the folder chooser and export_done with the
// counts. The export copies the hits the page shows, whatever search they
// came from, and a later search does not change what an export copies.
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
    auto warnings = [&window] {
        QStringList texts;
        for (MessageBoxInfo* box : window.findChildren<MessageBoxInfo*>()) {
            EXPECT_EQ(box->titleLabel->text(), QStringLiteral("警告"));
            texts.append(box->contentLabel->text());
        }
        qDeleteAll(window.findChildren<MessageBoxInfo*>());
        return texts;
    };

    // A page that shows nothing: a warning, no chooser; a picture search
    // held from before changes nothing.
    const QString a = make(QStringLiteral("lib/a.png"), Qt::red);
    const QString b = make(QStringLiteral("lib/b.png"), Qt::green);
    const QString v = make(QStringLiteral("lib/v.mp4"), Qt::blue);
    QueryPictureResults earlier;
    earlier.query_path = QStringLiteral("/q.png");
    earlier.hits = {hit_of(b)};
    window.search_image_list = {earlier};
    page.print_all();
    EXPECT_EQ(choosers, 0);
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("请选择要导出的图片")});
    page.init_table({});
    page.print_all();
    EXPECT_EQ(choosers, 0);
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("请选择要导出的图片")});

    // A file-name search's page (no scores): its hits, a video found at
    // three seconds copied once; not the picture search's.
    page.update_table(hit_records({SearchHit{a, std::nullopt, 1, QFileInfo(a).absolutePath(), std::nullopt},
                                   hit_of(v, 1), hit_of(v, 2), hit_of(v, 3)}));
    // The chooser cancelled: a warning, no export.
    page.print_all();
    EXPECT_EQ(choosers, 1);
    EXPECT_EQ(warnings(), QStringList{QStringLiteral("请选择要导出的文件夹")});
    QTest::qWait(50);
    EXPECT_EQ(done.count(), 0);

    chosen = work.file(QStringLiteral("out"));
    QDir().mkpath(chosen);
    page.print_all();
    page.update_table(hit_records({hit_of(b)}));  // a new search meanwhile
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.at(0).at(0).toInt(), 2);
    EXPECT_EQ(done.at(0).at(1).toInt(), 0);
    EXPECT_EQ(names_in(chosen), (QStringList{QStringLiteral("a.png"), QStringLiteral("v.mp4")}));

    // A date filter narrows what the page shows, and so what is exported.
    page.update_table(hit_records({hit_of(a), hit_of(b)}));
    set_mtime(a, QDateTime(QDate(2020, 1, 1), QTime(12, 0)));
    QSignalSpy filtered(&page, &ImageWidgetPictureButton::date_filter_applied);
    page.print_date(QStringLiteral("2019-12-31 00:00:00"), QStringLiteral("2020-01-02 00:00:00"));
    ASSERT_TRUE(filtered.wait(10000));
    const QString narrowed = work.file(QStringLiteral("narrowed"));
    QDir().mkpath(narrowed);
    chosen = narrowed;
    page.print_all();
    ASSERT_TRUE(QTest::qWaitFor([&done] { return done.count() == 2; }, 10000));
    EXPECT_EQ(names_in(narrowed), QStringList{QStringLiteral("a.png")});

    // Two exports into one folder one after the other: no file is written twice.
    page.print_date(QStringLiteral("1900-01-01 00:00:00"), QString());
    ASSERT_TRUE(QTest::qWaitFor([&filtered] { return filtered.count() == 2; }, 10000));
    chosen = work.file(QStringLiteral("out"));
    page.print_all();
    page.print_all();
    ASSERT_TRUE(QTest::qWaitFor([&done] { return done.count() == 4; }, 10000));
    EXPECT_EQ(names_in(chosen).size(), 6);
}

// Closing while an export runs: the close waits, the window says so, and it
// closes by itself once the export is over. The program's own window does
// the same.
TEST_F(Export, CloseWaitsForARunningExport)
{
    std::atomic<bool> release{false};
    set_export_writer([&release](int fd, const char* data, unsigned long size) -> long {
        while (!release.load())
            QThread::msleep(5);
        return ::write(fd, data, size);
    });
    const QString a = make(QStringLiteral("lib/a.png"), Qt::red);
    const QString b = make(QStringLiteral("lib/b.png"), Qt::green);
    const QString target = work.file(QStringLiteral("out"));
    QDir().mkpath(target);

    MainWindow window;
    window.show();
    ExportThread* thread = ExportThread::adopt_export({a, b}, target);
    thread->start();
    EXPECT_FALSE(window.close()) << "the close waits for the export";
    EXPECT_TRUE(window.isVisible());
    QPointer<MessageBoxInfo> box = window.findChild<MessageBoxInfo*>(QStringLiteral("export_close_box"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->titleLabel->text(), QStringLiteral("正在导出图片"));
    EXPECT_TRUE(box->contentLabel->text().contains(QStringLiteral("还有 2 个文件正在导出"))) << box->contentLabel->text().toStdString();
    EXPECT_EQ(box->yesButton->text(), QStringLiteral("立即退出"));
    // For a person to look at: the box over the window.
    window.resize(1200, 800);
    QTest::qWait(100);
    const QString shots = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(shots);
    EXPECT_TRUE(box->grab().save(shots + QStringLiteral("/export_close_box.png")));
    EXPECT_GE(box->widget->width(), box->contentLabel->sizeHint().width()) << "the text is not cut";
    // Closing again while it waits: the same box.
    EXPECT_FALSE(window.close());
    EXPECT_EQ(window.findChildren<MessageBoxInfo*>().size(), 1);

    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 20000)) << "closed once the export is over";
    EXPECT_FALSE(box);
    EXPECT_EQ(names_in(target), (QStringList{QStringLiteral("a.png"), QStringLiteral("b.png")}));
    EXPECT_TRUE(ExportThread::running().isEmpty());
}

// Quitting at once stops the export and reports every file without a copy;
// "取消退出" keeps the program and its export; a termination signal stops the
// export and logs what it did not copy.
TEST_F(Export, QuittingAtOnceSaysWhatWasNotCopied)
{
    // Slow blocks: a video of three blocks takes a while.
    set_export_writer([](int fd, const char* data, unsigned long size) -> long {
        QThread::msleep(30);
        return ::write(fd, data, size);
    });
    const QStringList sources = {make(QStringLiteral("lib/one.mp4"), Qt::red), make(QStringLiteral("lib/a.png"), Qt::red),
                                 make(QStringLiteral("lib/two.mp4"), Qt::red), make(QStringLiteral("lib/b.png"), Qt::red)};
    QString title, report;
    ui_dialogs::ScopedHooks hooks({.message = [&](QWidget*, QMessageBox::Icon, const QString& t, const QString& text) {
        title = t;
        report = text;
    }});
    QWidget window;
    window.show();
    int closes = 0;
    const QString target = work.file(QStringLiteral("out"));
    QDir().mkpath(target);

    // "取消退出": the program stays, the export goes on to its end.
    ExportThread* first = ExportThread::adopt_export(sources, target);
    first->start();
    ASSERT_TRUE(export_close::hold_close(&window, false, [&closes] { ++closes; }));
    QPointer<MessageBoxInfo> box = window.findChild<MessageBoxInfo*>(QStringLiteral("export_close_box"));
    ASSERT_TRUE(box);
    box->cancelButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ExportThread::running().isEmpty(); }, 20000));
    QTest::qWait(50);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(names_in(target).size(), 4);

    // "立即退出": stopped, and the report names exactly the files without a copy.
    const QString second_target = work.file(QStringLiteral("out2"));
    QDir().mkpath(second_target);
    ExportThread* second = ExportThread::adopt_export(sources, second_target);
    second->start();
    ASSERT_TRUE(export_close::hold_close(&window, false, [&closes] { ++closes; }));
    box = window.findChild<MessageBoxInfo*>(QStringLiteral("export_close_box"));
    ASSERT_TRUE(box);
    box->yesButton->click();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(ExportThread::running().isEmpty());
    EXPECT_EQ(title, QStringLiteral("导出未完成"));
    int missing = 0;
    for (const QString& source : sources) {
        const bool copied = QFileInfo::exists(second_target + QLatin1Char('/') + QFileInfo(source).fileName());
        EXPECT_NE(copied, report.contains(source)) << source.toStdString() << "\n" << report.toStdString();
        missing += copied ? 0 : 1;
    }
    EXPECT_GT(missing, 0);
    EXPECT_TRUE(report.startsWith(QStringLiteral("以下 %1 个文件没有导出：").arg(missing))) << report.toStdString();
    for (const QString& name : names_in(second_target))
        EXPECT_FALSE(name.endsWith(QStringLiteral(".part"))) << name.toStdString();

    // A termination signal: nobody to ask, the export stops, the log keeps the list.
    const QString third_target = work.file(QStringLiteral("out3"));
    QDir().mkpath(third_target);
    ExportThread* third = ExportThread::adopt_export(sources, third_target);
    third->start();
    EXPECT_FALSE(export_close::hold_close(&window, true, [&closes] { ++closes; }));
    EXPECT_TRUE(ExportThread::running().isEmpty());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(logged(QStringLiteral("export_picture: not copied, the program was closed: ")));
    EXPECT_EQ(export_close::not_copied_text({QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")}, 2),
              QStringLiteral("以下 3 个文件没有导出：\n/a\n/b\n……另有 1 个（完整列表见日志）"));
}
