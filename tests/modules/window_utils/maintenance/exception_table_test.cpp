// The failed-pictures window over a real library: loading off the GUI thread,
// paging, the name search, the re-identify hand-back, and a failing load.

#include "library_fixture.h"
#include "shots.h"
#include "test_wait.h"

#include "modules/window_utils/maintenance/exception_table_window.h"

#include "modules/libs/table_base/table_base.h"
#include "modules/libs/ui/background_jobs.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

namespace {

// Texts from UTF-8 literals.
inline QStringList texts(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}

class ExceptionTableTest : public LibraryTest {
protected:
    // The windows load on background threads. Ending them here keeps a loader from running on into
    // the next test, and one that does not stop in time fails the test.
    void TearDown() override { EXPECT_TRUE(BackgroundJobs::instance().shutdown(20000)); }

    // Waits for the window's one load to end.
    static void wait_loaded(ExceptionTableWindow& w)
    {
        // A load that succeeds hides the label, and one that fails puts another text in it. Either
        // ends the wait.
        EXPECT_TRUE(wait_until([&] { return !w.loading_label->isVisible() || w.loading_label->text() != QStringLiteral("加载中，请稍候..."); }, 60000));
    }
    static QStringList column(const QTableWidget* t, int c)
    {
        QStringList out;
        // A cell without an item yields an empty text, so the result has one entry for each row.
        for (int r = 0; r < t->rowCount(); ++r)
            out << (t->item(r, c) ? t->item(r, c)->text() : QString());
        return out;
    }
};

TEST_F(ExceptionTableTest, FormAndTitle)
{
    ExceptionTableWindow w(QStringLiteral("/library/相册 2024/"));
    EXPECT_EQ(w.objectName(), QStringLiteral("ExceptionTable"));
    // The title is the folder's own name, even when the path ends in a slash. The root has no name
    // and shows as "/", as checked further down.
    EXPECT_EQ(w.windowTitle(), QStringLiteral("相册 2024"));
    EXPECT_EQ(w.size(), QSize(943, 635));
    EXPECT_EQ(w.lineEdit->maximumWidth(), 200);
    EXPECT_EQ(w.lineEdit->placeholderText(), QStringLiteral("请输入文件名搜索"));
    EXPECT_EQ(w.re_identify->text(), QStringLiteral("重新识别异常图片"));
    EXPECT_EQ(w.tableWidget->columnCount(), 0);
    // The window has not been shown, so `isVisible` would be false. `isVisibleTo` asks whether the
    // label would appear if the window did.
    EXPECT_TRUE(w.loading_label->isVisibleTo(&w));
    EXPECT_EQ(w.loading_label->text(), QStringLiteral("加载中，请稍候..."));
    EXPECT_FALSE(w.styleSheet().isEmpty());
    EXPECT_EQ(ExceptionTableWindow(QStringLiteral("/")).windowTitle(), QStringLiteral("/"));
    wait_loaded(w);
}

TEST_F(ExceptionTableTest, PagesSearchAndHandBack)
{
    // The resolved path, since the working folder may itself lie behind a link and the window
    // finds its folder by this text.
    const QString folder = QFileInfo(work.path()).canonicalFilePath() + QStringLiteral("/photos");
    QDir().mkpath(folder);
    // Two good pictures and 301 failed ones, named fail_2 to fail_302: one more than a page of 300
    // holds.
    add_folder(3, folder, Json::object(), 2, 301);
    // This path begins with the other folder's path. Matching by prefix alone would mix its 5
    // failures in and give 306 rows instead of 301.
    add_folder(4, folder + QStringLiteral("-other"), Json::object(), 0, 5);

    ExceptionTableWindow w(folder);
    QSignalSpy handed(&w, &ExceptionTableWindow::exception_image_re_identify);
    w.show();
    wait_loaded(w);
    EXPECT_FALSE(w.loading_label->isVisible());
    ASSERT_EQ(w.image_info_list.size(), 301);
    EXPECT_EQ(w.tableWidget->columnCount(), 3);
    EXPECT_EQ(w.tableWidget->horizontalHeaderItem(2)->text(), QStringLiteral("文件异常信息"));
    // The first page is full, and the one remaining row waits on the second.
    EXPECT_EQ(w.tableWidget->rowCount(), 300);
    EXPECT_EQ(w.tableWidget->item(0, 1)->toolTip(), w.tableWidget->item(0, 1)->text());
    EXPECT_TRUE(w.ctp->total_len && w.ctp->total_len->text().contains(QStringLiteral("301")));
    EXPECT_TRUE(save_shots(w, QStringLiteral("maintenance_failed_pictures")));
    // The header's rounded section corners show the dark window, not a light
    // header background.
    {
        const QImage shot = w.grab().toImage();
        QHeaderView* header = w.tableWidget->horizontalHeader();
        // The first section's left and right upper corners, where rounding leaves the ground
        // behind the header showing. Lightness runs from 0 to 255, so a value below 90 means a
        // dark colour.
        for (const QPoint& corner : {QPoint(0, 0), QPoint(header->sectionSize(0) - 1, 0)}) {
            const QColor colour = shot.pixelColor(header->mapTo(&w, corner));
            EXPECT_LT(colour.lightness(), 90) << colour.name().toStdString();
        }
    }

    // Case-sensitive substring of the name, always over the whole list.
    w.lineEdit->setText(QStringLiteral("fail_10"));
    QTest::mouseClick(w.search, Qt::LeftButton);
    // Eleven names: fail_10 itself and fail_100 to fail_109. A name such as fail_210 does not
    // contain the text.
    EXPECT_EQ(column(w.tableWidget, 0),
              texts({"fail_10.jpg", "fail_100.jpg", "fail_101.jpg", "fail_102.jpg", "fail_103.jpg",
                           "fail_104.jpg", "fail_105.jpg", "fail_106.jpg", "fail_107.jpg", "fail_108.jpg",
                           "fail_109.jpg"}));
    w.lineEdit->setText(QStringLiteral("FAIL_"));
    QTest::mouseClick(w.search, Qt::LeftButton);
    EXPECT_EQ(w.tableWidget->rowCount(), 0);
    // A search without a match empties the rows but keeps the three columns and their headers.
    EXPECT_EQ(w.tableWidget->columnCount(), 3);
    w.lineEdit->setText(QStringLiteral("_30"));
    QTest::mouseClick(w.search, Qt::LeftButton);
    // fail_302 is the 301st row and so lies on the second page: the search covers more than the
    // page on show.
    EXPECT_EQ(column(w.tableWidget, 0), texts({"fail_30.jpg", "fail_300.jpg", "fail_301.jpg", "fail_302.jpg"}));
    // Back clears the search text and brings the first full page back.
    QTest::mouseClick(w.back, Qt::LeftButton);
    EXPECT_TRUE(w.lineEdit->text().isEmpty());
    EXPECT_EQ(w.tableWidget->rowCount(), 300);

    // Re-identify hands back every loaded row's stored path, whatever is shown.
    w.lineEdit->setText(QStringLiteral("fail_5"));
    QTest::mouseClick(w.search, Qt::LeftButton);
    QTest::mouseClick(w.re_identify, Qt::LeftButton);
    ASSERT_EQ(handed.count(), 1);
    const QStringList paths = handed[0][0].toStringList();
    // The search has narrowed the table, yet all 301 rows are handed back, not just those matching
    // fail_5.
    ASSERT_EQ(paths.size(), 301);
    EXPECT_EQ(paths.first(), QStringLiteral("sub/fail_2.jpg"));
    EXPECT_FALSE(w.isVisible());
}

// A reason longer than its column is cut there and read whole, as it
// stands, in the cell's tooltip.
TEST_F(ExceptionTableTest, ACutReasonIsReadWholeInItsTooltip)
{
    const QString folder = QFileInfo(work.path()).canonicalFilePath() + QStringLiteral("/faces");
    QDir().mkpath(folder);
    add_folder(6, folder, Json::object(), 0, 1);
    // The angle brackets and the ampersand matter: in a tooltip read as rich text, "<程序>" would
    // vanish as a tag unless it was escaped.
    const QString reason = QStringLiteral("人脸检测模型不存在，请先下载模型：") + work.path()
                           + QStringLiteral("/<程序>/model/qt6tifwidgetsd3.dll & 其他");
    db->execute_query_(QStringLiteral("UPDATE FileBase SET file_info = ? WHERE folder_id = 6"), {reason}, true);

    ExceptionTableWindow w(folder);
    w.show();
    // The window has to be on screen before the column width and the cell's place are measured,
    // and before a tooltip can show.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    wait_loaded(w);
    ASSERT_EQ(w.tableWidget->rowCount(), 1);
    QTableWidgetItem* cell = w.tableWidget->item(0, 2);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->text(), reason);
    // Guards the test itself: if the reason fitted its column, nothing would be cut and the
    // tooltip check would prove nothing.
    EXPECT_GT(w.tableWidget->fontMetrics().horizontalAdvance(reason), w.tableWidget->columnWidth(2))
        << "the reason fits its column; the case checks nothing";

    QWidget* viewport = w.tableWidget->viewport();
    // `visualItemRect` is in the viewport's coordinates, so the event goes to the viewport and not
    // to the table. Sending it directly avoids moving the mouse and waiting for the hover delay.
    const QPoint at = w.tableWidget->visualItemRect(cell).center();
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QCoreApplication::sendEvent(viewport, &help);
    ASSERT_TRUE(QToolTip::isVisible());
    QTextDocument shown;
    // The tooltip's text is rendered as HTML and then read back as plain text. That gives what a
    // person sees, which must equal the stored reason character for character.
    shown.setHtml(QToolTip::text());
    EXPECT_EQ(shown.toPlainText(), reason);
    // The tooltip belongs to the whole application and would otherwise stay up into the next test.
    QToolTip::hideText();
}

TEST_F(ExceptionTableTest, EmptyAndFailingLoads)
{
    {
        ExceptionTableWindow w(QStringLiteral("/not/in/the/library"));
        QSignalSpy handed(&w, &ExceptionTableWindow::exception_image_re_identify);
        w.show();
        // Before and after the empty result, re-identify does nothing.
        QTest::mouseClick(w.re_identify, Qt::LeftButton);
        wait_loaded(w);
        EXPECT_FALSE(w.loading_label->isVisible());
        // An empty result is not an error: the loading text goes, but no columns and no page bar
        // are built.
        EXPECT_EQ(w.tableWidget->columnCount(), 0);
        EXPECT_EQ(w.page_turn_frame->layout(), nullptr);
        w.lineEdit->setText(QStringLiteral("x"));
        // Back works with nothing loaded and still clears the search field.
        QTest::mouseClick(w.back, Qt::LeftButton);
        EXPECT_TRUE(w.lineEdit->text().isEmpty());
        QTest::mouseClick(w.re_identify, Qt::LeftButton);
        // Covers both clicks, the one during the load and the one after it. With no rows there is
        // nothing to hand back, and the window stays open.
        EXPECT_EQ(handed.count(), 0);
        EXPECT_TRUE(w.isVisible());
    }
    {
        // The database file is not a database: the error replaces the loading text.
        QFile f(db->database());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Overwrites the library's file with bytes that cannot be read as a database, so the
        // loader's query fails.
        f.write(QByteArray(4096, 'x'));
        f.close();
        ExceptionTableWindow w(QStringLiteral("/library/a"));
        w.show();
        EXPECT_TRUE(wait_until([&] { return w.loading_label->text().startsWith(QStringLiteral("加载失败：")); }, 60000));
        EXPECT_TRUE(w.loading_label->isVisible());
        // The error text comes from outside the window, so it has to be shown as it stands and not
        // read as markup.
        EXPECT_EQ(w.loading_label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(save_shots(w, QStringLiteral("maintenance_failed_pictures_error")));
    }
}

TEST_F(ExceptionTableTest, WindowReleasedWhileItsLoaderRuns)
{
    add_folder(5, QStringLiteral("/library/x"), Json::object(), 0, 3);
    // Made with `new` so that the test can delete the window right after its loader has started.
    auto* w = new ExceptionTableWindow(QStringLiteral("/library/x"));
    QPointer<DataLoadThread> loader = w->dataLoadThread;
    delete w;
    // The loader outlives the window and must still be released. The `QPointer` turns null once
    // that has happened; if the window's end left the loader behind, the wait would run out.
    EXPECT_TRUE(wait_until([&] { return !loader; }, 60000));  // ended and released by its owner
}

}  // namespace
