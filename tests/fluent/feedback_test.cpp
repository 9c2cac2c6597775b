// Information bars, toasts, teaching tips and the message box.

#include "fluent/buttons.h"
#include "fluent/info_bar.h"
#include "fluent/message_box.h"
#include "fluent/teaching_tip.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Gives each test its own visible 800 x 600 parent. googletest builds a new fixture object per
// test, so a resize in one does not affect the positions expected in another.
class InfoBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parent.resize(800, 600);
        parent.show();
        // A fatal failure in SetUp keeps the test body from running, so no test measures positions
        // in a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    }
    QWidget parent;
};

TEST_F(InfoBarTest, BarsStackPerEdgeAndFollowResizes)
{
    // expectedX holds an exact left edge, or one of two markers: -1 for centred and -2 for
    // right-aligned with a margin of 24.
    struct Row
    {
        InfoBarPosition position;
        bool fromTop;
        int expectedX;  // -1: centred
    };
    const Row rows[] = {
        {InfoBarPosition::TOP, true, -1},
        {InfoBarPosition::BOTTOM, false, -1},
        {InfoBarPosition::TOP_RIGHT, true, -2},
        {InfoBarPosition::BOTTOM_LEFT, false, 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.position));
        // A QPointer becomes null when its widget is destroyed, so the checks below can tell a
        // deleted bar from one that is merely hidden.
        QList<QPointer<InfoBar>> bars;
        // A duration of -1 keeps the bars from expiring while their positions are being measured.
        for (int i = 0; i < 3; ++i)
            bars << InfoBar::success(QStringLiteral("成功 %1").arg(i), QString(),
                                     {.duration = -1, .position = row.position, .parent = &parent});
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(bars[i]);
            const QRect g = bars[i]->geometry();
            EXPECT_TRUE(parent.rect().contains(g));
            if (row.expectedX == -1) {
                EXPECT_NEAR(g.center().x(), parent.width() / 2, 1);
            } else if (row.expectedX == -2) {
                EXPECT_EQ(g.right() + 1, parent.width() - 24);
            } else {
                EXPECT_EQ(g.x(), row.expectedX);
            }
            if (i > 0) {
                const QRect prev = bars[i - 1]->geometry();
                if (row.fromTop) {
                    EXPECT_GE(g.top(), prev.bottom());  // newer bars further from the edge
                } else {
                    EXPECT_LE(g.bottom(), prev.top());
                }
                EXPECT_FALSE(g.intersects(prev));
            }
        }
        // The oldest sits at the edge; after it closes the next one moves in.
        const QRect first = bars[0]->geometry();
        bars[0]->close();
        QTRY_VERIFY(!bars[0]);
        // Polls, since the next bar may need some time to reach its new place.
        QTRY_COMPARE(bars[1]->geometry().y(), first.y());

        parent.resize(1000, 700);
        QApplication::processEvents();
        if (row.expectedX == -1) {
            EXPECT_NEAR(bars[1]->geometry().center().x(), 500, 1);
        }
        if (!row.fromTop) {
            // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge:
            // 700 - 24 = 676.
            EXPECT_EQ(bars[1]->geometry().bottom() + 1, 700 - 24);
        }
        // The first bar is already gone and its pointer null, so each one is tested before it is
        // closed.
        for (auto& bar : bars) {
            if (bar)
                bar->close();
        }
        // The next row uses the same parent, so leftover bars or the larger size would upset its
        // stacking and centring.
        QTRY_VERIFY(!bars[1] && !bars[2]);
        parent.resize(800, 600);
        QApplication::processEvents();
    }
}

TEST_F(InfoBarTest, DurationExpiresAndMinusOneStays)
{
    QPointer<InfoBar> brief = InfoBar::error(QStringLiteral("错误"), QStringLiteral("x"),
                                             {.duration = 50, .position = InfoBarPosition::TOP, .parent = &parent});
    QPointer<InfoBar> staying = InfoBar::error(QStringLiteral("错误"), QStringLiteral("y"),
                                               {.isClosable = true, .duration = -1,
                                                .position = InfoBarPosition::BOTTOM, .parent = &parent});
    // Only the parent is given, so the next three checks pin the defaults: 2000 ms, top right,
    // closable.
    QPointer<InfoBar> byDefault = InfoBar::warning(QStringLiteral("提示"), QStringLiteral("z"), {.parent = &parent});
    EXPECT_EQ(byDefault->duration(), 2000);
    EXPECT_EQ(byDefault->position(), InfoBarPosition::TOP_RIGHT);
    EXPECT_TRUE(byDefault->isClosable());
    QTRY_VERIFY_WITH_TIMEOUT(!brief, 2000);
    // Gives the bar with duration -1 more time in which it could wrongly disappear, well beyond
    // the 50 ms of the first.
    QTest::qWait(300);
    ASSERT_TRUE(staying);
    EXPECT_TRUE(staying->isVisible());
    staying->close();
    QTRY_VERIFY(!staying);
    byDefault->close();
}

TEST_F(InfoBarTest, ProgressBarChangesTextAndEndsWithSuccess)
{
    QPointer<ProgressInfoBar> bar = ProgressInfoBar::create(
        QStringLiteral("请勿离开"), QStringLiteral("正在搜索中，请耐心等待..."),
        {.orient = Qt::Horizontal, .isClosable = true, .position = InfoBarPosition::BOTTOM, .parent = &parent});
    EXPECT_EQ(bar->duration(), -1);  // no duration given: stays
    QTest::qWait(100);
    ASSERT_TRUE(bar);
    // New texts change the bar's size; it stays centred on the bottom edge.
    bar->setTitle(QStringLiteral("模型启动中"));
    // No events are processed between the setters and the checks, so the bar has to place itself
    // again within the setter. Otherwise the longer text would leave it off centre.
    bar->setContent(QStringLiteral("首次需要加载模型，首次需要加载模型，首次需要加载模型，首次需要加载模型"));
    EXPECT_NEAR(bar->geometry().center().x(), parent.width() / 2, 1);
    EXPECT_EQ(bar->geometry().bottom() + 1, parent.height() - 24);
    bar->setTitle(QStringLiteral("成功"));
    // The opposite case: with its content removed the bar shrinks and must centre itself again.
    bar->setContent(QString());
    EXPECT_EQ(bar->title(), QStringLiteral("成功"));
    EXPECT_NEAR(bar->geometry().center().x(), parent.width() / 2, 1);
    EXPECT_EQ(bar->geometry().bottom() + 1, parent.height() - 24);
    // The icon changes at once, while the bar closes only after the given 50 ms. Until this call
    // nothing would have ended it, as its duration is -1.
    bar->success(50);
    EXPECT_EQ(bar->icon(), InfoBarIcon::SUCCESS);
    QTRY_VERIFY_WITH_TIMEOUT(!bar, 2000);
}

TEST_F(InfoBarTest, ToastErrorStaysUntilClosed)
{
    QPointer<Toast> toast = Toast::error(QStringLiteral("提示"), QStringLiteral("文件夹为空，请点击添加文件夹按钮"),
                                         {.isClosable = true, .duration = -1, .position = InfoBarPosition::TOP,
                                          .parent = &parent});
    QTest::qWait(200);
    ASSERT_TRUE(toast);
    EXPECT_TRUE(toast->isVisible());
    // Asks only for the upper half, so the test does not depend on the toast's exact distance from
    // the edge.
    EXPECT_LT(toast->geometry().top(), parent.height() / 2);
    toast->close();
    QTRY_VERIFY(!toast);
}

TEST_F(InfoBarTest, OutsideTextsStayPlain)
{
    // Contains tags and an ampersand, which a QLabel left to detect the format itself would take
    // for rich text.
    const QString hostile = QStringLiteral("<b>bold</b> <img src=\"x\"> a&b");
    QPointer<InfoBar> bar = InfoBar::error(QStringLiteral("<i>t</i>"), hostile, {.duration = -1, .parent = &parent});
    // Checks every label inside the bar, so title and content are both covered. Empty labels are
    // skipped, as they have nothing to interpret.
    for (QLabel* label : bar->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    // The text must come back exactly as given, so escaping it before storing would fail here.
    EXPECT_EQ(bar->content(), hostile);
    bar->close();

    auto* box = new MessageBoxInfo(QStringLiteral("提示"), hostile, &parent);
    EXPECT_EQ(box->contentLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->contentLabel->text(), hostile);
    box->close();
}

TEST_F(InfoBarTest, TeachingTipPointsAtTargetAndExpires)
{
    // The target is a direct child of the same parent as the tip, so their geometries share one
    // coordinate system and can be compared without mapping.
    auto* target = new PushButton(QStringLiteral("搜索"), &parent);
    target->setGeometry(300, 100, 80, 32);
    target->show();
    QPointer<TeachingTip> tip = TeachingTip::create(
        target, QStringLiteral("点击此处 搜同款       "), QString(), InfoBarIcon::SUCCESS,
        {.isClosable = false, .duration = 100, .tailPosition = TeachingTipTailPosition::TOP, .parent = &parent});
    ASSERT_TRUE(tip);
    EXPECT_FALSE(tip->isClosable());
    EXPECT_GE(tip->geometry().top(), target->geometry().bottom());  // tail at the top: below the target
    // Joins the target's centre x with the tip's own centre y, so this tests only that the tip
    // spans the target horizontally.
    EXPECT_TRUE(tip->geometry().contains(QPoint(target->geometry().center().x(), tip->geometry().center().y())));
    QTRY_VERIFY_WITH_TIMEOUT(!tip, 2000);

    QPointer<TeachingTip> stays = TeachingTip::create(
        target, QStringLiteral("提示"), QStringLiteral("一\n二"), InfoBarIcon::SUCCESS,
        {.isClosable = true, .duration = -1, .tailPosition = TeachingTipTailPosition::BOTTOM, .parent = &parent});
    QTest::qWait(150);
    ASSERT_TRUE(stays);
    // With the tail at the bottom the tip sits above the target, so it has to end at or before y =
    // 100.
    EXPECT_LE(stays->geometry().bottom(), target->geometry().top());
    stays->close();
    QTRY_VERIFY(!stays);
}

// A target outside the parent's widget tree (another window) must not
// crash the placement; the tip still sits next to where the target shows.
TEST_F(InfoBarTest, TeachingTipTargetInAnotherWindow)
{
    QWidget other;
    // Lays the second window over the first, so the target appears within the parent's area
    // although it is not its child.
    other.setGeometry(parent.geometry().translated(0, 0));
    auto* target = new PushButton(QStringLiteral("搜索"), &other);
    target->setGeometry(300, 100, 80, 32);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    QPointer<TeachingTip> tip = TeachingTip::create(
        target, QStringLiteral("提示"), QStringLiteral("内容"), InfoBarIcon::SUCCESS,
        {.isClosable = true, .duration = -1, .tailPosition = TeachingTipTailPosition::TOP, .parent = &parent});
    ASSERT_TRUE(tip);
    // repaint() paints immediately, so the tip's drawing code also runs with a target from another
    // window.
    tip->repaint();
    // The two windows have no common ancestor, so the position has to go through global
    // coordinates; mapTo() works only towards a parent.
    const QPoint targetInParent = parent.mapFromGlobal(target->mapToGlobal(QPoint(0, 0)));
    EXPECT_GE(tip->geometry().top(), targetInParent.y() + target->height() - 1);
    // A resize makes the parent's geometry change while the tip is open, with the target still in
    // the other window.
    parent.resize(820, 600);
    QCoreApplication::processEvents();
    tip->close();
    QTRY_VERIFY(!tip);
}

TEST_F(InfoBarTest, MessageBoxShowsWithoutBlockingAndCanWait)
{
    QPointer<MessageBoxInfo> box = new MessageBoxInfo(QStringLiteral("提示"), QStringLiteral("没有找到相似图片"), &parent);
    // The constructor returned: the caller did not wait.
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->geometry().size(), parent.size());  // the cover spans the parent
    box->cancelButton->click();
    // Polls because the deletion may happen only once control is back in the event loop.
    QTRY_VERIFY(!box);  // an answered box deletes itself

    struct Row
    {
        bool yes;
        int result;
    };
    for (const Row row : {Row{true, QDialog::Accepted}, Row{false, QDialog::Rejected}}) {
        // This box lives on the stack, so after exec() it must be left to the caller and not
        // delete itself as the box above does.
        MessageBoxInfo waiting(QStringLiteral("提示"), QStringLiteral("是否切换到新的文件夹？"), &parent);
        // exec() blocks in its own event loop, so the click has to be scheduled beforehand.
        // Capturing by reference works because exec() returns before row and waiting go out of
        // scope.
        QTimer::singleShot(50, &waiting, [&] { (row.yes ? waiting.yesButton : waiting.cancelButton)->click(); });
        EXPECT_EQ(waiting.exec(), row.result);
    }
}

// The cover is its own translucent window. Where no compositor blends it
// (a plain X server) its see-through parts show black, so the program seemed
// gone behind the box; the cover must carry the covered window's picture.
TEST_F(InfoBarTest, MessageBoxCoverShowsTheWindowUnderIt)
{
    // A strong, known colour is set before the box is created, so the window can be recognised in
    // the cover's picture.
    parent.setAutoFillBackground(true);
    QPalette red = parent.palette();
    red.setColor(QPalette::Window, QColor(220, 0, 0));
    parent.setPalette(red);
    auto* box = new MessageBoxInfo(QStringLiteral("提示"), QStringLiteral("删除成功"), &parent);
    const QImage cover = box->grab().toImage();
    const QColor corner = cover.pixelColor(4, 4);  // outside the centred panel
    // Full alpha means the cover's own pixels are opaque, so the result does not depend on
    // blending by a compositor.
    EXPECT_EQ(corner.alpha(), 255);
    // Compares channels with each other instead of a fixed colour, as the dim darkens the red by
    // some amount. Black gives 0 > 50 and fails, while 220 dimmed to half would give 110 > 50 and
    // pass.
    EXPECT_GT(corner.red(), corner.green() + 50) << "the red window does not show through the dim";
    box->close();
}

}  // namespace
