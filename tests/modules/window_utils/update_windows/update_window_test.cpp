// The up-to-date box: its version line, fixed frameless box, its buttons and
// dragging.

#include "modules/window_utils/update_windows/window_update.h"

#include "fluent/theme.h"
#include "screen_checks.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(UpdateWindowTest, NamesTheRunningVersionInAFixedFramelessBox)
{
    // The second row has an empty version: the line keeps its fixed words and only the number is
    // missing.
    for (const auto& [given, line] : {std::pair{QStringLiteral("3.0.0"), QStringLiteral("Windows客户端 3.0.0版本")},
                                      std::pair{QString(), QStringLiteral("Windows客户端 版本")}}) {
        UpdateWindow box(given);
        EXPECT_EQ(box.version->text(), line);
        // Equal minimum and maximum sizes leave the box nothing to be resized to.
        EXPECT_EQ(box.minimumSize(), QSize(428, 315));
        EXPECT_EQ(box.maximumSize(), QSize(428, 315));
        // Frameless alone: without a parent Qt makes it a plain window, not a dialog.
        EXPECT_EQ(box.windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    }
    UpdateWindow box(QStringLiteral("3.0.0"));
    EXPECT_EQ(box.objectName(), QStringLiteral("Update"));
    EXPECT_EQ(box.label_2->text(), QStringLiteral("当前客户端已是最新版本"));
    EXPECT_EQ(box.pushButton_2->text(), QStringLiteral("我知道了"));
    EXPECT_EQ(box.frame_4->maximumHeight(), 28);
    EXPECT_FALSE(box.label->pixmap().isNull());
    EXPECT_FALSE(box.pushButton->icon().isNull());
}

TEST(UpdateWindowTest, EitherButtonHidesTheBoxWhichLivesOn)
{
    for (int which = 0; which < 2; ++which) {
        // A fresh box for each button, because the first click has already hidden the one it was
        // made on.
        UpdateWindow box(QStringLiteral("3.0.0"));
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        QTest::mouseClick(which == 0 ? box.pushButton : box.pushButton_2, Qt::LeftButton);
        EXPECT_FALSE(box.isVisible());
        // A click is a press and a release, so it must leave no drag under way.
        EXPECT_FALSE(box.drag.m_flag);
    }
}

TEST(UpdateWindowTest, DragsWithTheLeftButton)
{
    UpdateWindow box(QStringLiteral("3.0.0"));
    box.move(50, 60);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // Read back after the box is shown, since the window system may place it elsewhere than the
    // 50, 60 asked for.
    const QPoint start = box.pos();
    QWidget* surface = box.frame_5;
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(10, 10));
    const QPointF global = surface->mapToGlobal(QPointF(10, 10));
    // Built by hand to carry the held left button and an exact global position. The local position
    // stays at 10, 10, so only a drag that follows the global position can move the box by -20,
    // 45.
    QMouseEvent move(QEvent::MouseMove, QPointF(10, 10), global + QPointF(-20, 45), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(surface, &move);
    // The box has moved under the pointer, so local 10, 10 is now the point the move ended at and
    // the release adds no distance.
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(box.pos(), start + QPoint(-20, 45));
    EXPECT_FALSE(box.drag.m_flag);
}

TEST(UpdateWindowTest, Screenshots)
{
    for (const auto& [name, theme] : {std::pair{"light", Theme::LIGHT}, std::pair{"dark", Theme::DARK}}) {
        // Set before the box is built, so that its construction already runs under the theme being
        // shot.
        setTheme(theme);
        UpdateWindow box(QStringLiteral("3.0.0"));
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        const QImage shot = screen::save_shot(box, QStringLiteral("update_latest_%1").arg(QLatin1String(name)));
        // The box keeps its own dark ground in either kit theme.
        EXPECT_TRUE(screen::has_background(shot, true));
        EXPECT_TRUE(screen::has_detail(shot, screen::area_in(*box.label, box))) << "the logo";
        EXPECT_TRUE(screen::texts_fit(box));
        EXPECT_TRUE(screen::shown_apart(box, {box.pushButton, box.label, box.label_2, box.version, box.pushButton_2}));
    }
    // The theme outlasts the boxes, so light is put back for the tests that run afterwards.
    setTheme(Theme::LIGHT);
}

} // namespace
