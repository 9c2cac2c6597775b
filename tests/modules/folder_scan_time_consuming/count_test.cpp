// Picture counting through real counting processes.
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/workers/worker_process.h"
#include "../save_data_processs/scan_test_support.h"

#include <QSignalSpy>

using namespace scan_test;

namespace {

class CountTest : public WorkDirTest {
protected:
    // Counting runs in a separate process, which needs a program that knows the counting role.
    // Setting it before each test also undoes the /bin/false of the last one.
    void SetUp() override { set_worker_program(QStringLiteral(ORIVENTA_SCAN_TEST_HELPER)); }
};

TEST_F(CountTest, CountsPicturesByNameFollowingLinksOnce)
{
    // Five names count: a.JPG, b.jpeg, c.Tiff, .g.png and x/y/h.png. Case does not matter, hidden
    // files are included, and only the last extension decides, so d.jpg.txt is out.
    for (const char* f : {"t/a.JPG", "t/b.jpeg", "t/c.Tiff", "t/.g.png", "t/x/y/h.png", "t/d.jpg.txt", "t/e.mp4"})
        work.write(QString::fromLatin1(f), "x");
    // A folder with a picture's name must not count as a picture.
    QDir().mkpath(work.file(QStringLiteral("t/f.png")));
    // The link leads back to the top of the tree; without a guard the walk would never end or
    // would count files twice.
    ASSERT_TRUE(QFile::link(work.file(QStringLiteral("t")), work.file(QStringLiteral("t/x/back"))));
    EXPECT_EQ(count_image_files(work.file(QStringLiteral("t")), {}), 5);
    EXPECT_EQ(count_image_files(work.file(QStringLiteral("t")), {QStringLiteral("png")}), 2);
    EXPECT_EQ(count_image_files(work.file(QStringLiteral("missing")), {}), 0);
}

TEST_F(CountTest, TheThreadReportsEachFolderWithItsRows)
{
    Library lib(work);
    work.write(QStringLiteral("lib/a.jpg"), "x");
    work.write(QStringLiteral("lib/b.png"), "x");
    AnalysedBatch b = lib.batch({{1, QStringLiteral("a.jpg")}, {2, QStringLiteral("b.png")}}, {2});
    Json list = Json::array();
    for (const auto& r : b.images_info)
        list.push_back(r.info);
    // The rows have to be stored before the thread starts, because it reports them beside the
    // count from disk.
    lib.sql.add_data_batch(list);

    CountImageWorkerThread thread({lib.folder_path, work.file(QStringLiteral("nowhere"))});
    QSignalSpy spy(&thread, &CountImageWorkerThread::finished_signal);
    thread.start();
    // The spy records in the emitting thread, so no event loop is needed, but its entries may be
    // read only after the thread has ended.
    ASSERT_TRUE(thread.wait(30000));
    ASSERT_EQ(spy.size(), 2);
    const QVariantMap first = spy.at(0).at(1).toMap();
    EXPECT_EQ(first.value(QStringLiteral("image_total")).toLongLong(), 2);
    EXPECT_EQ(first.value(QStringLiteral("inventory_image")).toLongLong(), 2);
    EXPECT_EQ(first.value(QStringLiteral("exception_image")).toLongLong(), 1);
    // A folder that does not exist still gets its report, with a total of 0.
    EXPECT_EQ(spy.at(1).at(1).toMap().value(QStringLiteral("image_total")).toLongLong(), 0);
}

TEST_F(CountTest, ACountingProcessThatDiesIsReportedNotAwaited)
{
    // A program that cannot run the role: the process ends without a count.
    set_worker_program(QStringLiteral("/bin/false"));
    CountImageWorkerThread thread({work.path()});
    QSignalSpy failed(&thread, &CountImageWorkerThread::count_failed);
    QSignalSpy done(&thread, &CountImageWorkerThread::finished_signal);
    thread.start();
    ASSERT_TRUE(thread.wait(30000));
    EXPECT_EQ(done.size(), 0);
    // Either the start is refused (logged) or the dead process is reported.
    bool logged = false;
    // A refused start counts only if its log line names the folder.
    for (const QString& l : work.log_lines())
        logged |= l.contains(work.path());
    EXPECT_TRUE(failed.size() == 1 || logged);
}

} // namespace
