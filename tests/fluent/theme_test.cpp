// Theme switching, style-sheet selectors and the icon set.

#include "fluent/buttons.h"
#include "fluent/fluent_icon.h"
#include "fluent/labels.h"
#include "fluent/style_sheet.h"
#include "fluent/theme.h"

#include <QSignalSpy>

#include "platform/thread_handover.h"

#include <QThreadPool>

#include <functional>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

// A program-side subclass, as the windows derive their own buttons.
class AppSearchButton : public TransparentPushButton
{
    Q_OBJECT
public:
    using TransparentPushButton::TransparentPushButton;
};

namespace {

// The theme is state shared by the whole process. Each test here starts in the light theme and may
// switch freely, because the dark one is set again after it, even when an assertion fails.
class ThemeTest : public ::testing::Test
{
protected:
    void SetUp() override { setTheme(Theme::LIGHT); }
    void TearDown() override { setTheme(Theme::DARK); }
};

TEST_F(ThemeTest, SwitchRestylesExistingWidgets)
{
    PushButton button(QStringLiteral("上一步"));
    BodyLabel label(QStringLiteral("x"));
    // Taken in the light theme, to compare with the dark look and, at the end, to show that
    // switching back gives exactly the same sheet, with nothing left over from the dark one.
    const QString lightSheet = button.styleSheet();
    const QColor lightText = label.palette().color(QPalette::WindowText);
    EXPECT_FALSE(isDarkTheme());

    // Created after SetUp has set the light theme, so the spy counts only the switches made below.
    QSignalSpy spy(ThemeNotifier::instance(), &ThemeNotifier::themeChanged);
    setTheme(Theme::DARK);
    setTheme(Theme::DARK);  // unchanged: no second restyle
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(isDarkTheme());
    EXPECT_NE(button.styleSheet(), lightSheet);
    EXPECT_NE(label.palette().color(QPalette::WindowText), lightText);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(Qt::white));

    setTheme(Theme::LIGHT);
    EXPECT_EQ(button.styleSheet(), lightSheet);
}

TEST_F(ThemeTest, CustomSheetsFollowThemeAndOwnerSheetsStay)
{
    CaptionLabel caption;
    // The label takes the light colour at once and must pick the dark one by itself at the next
    // switch.
    caption.setTextColor(QColor(0x60, 0x60, 0x60), QColor(0xd2, 0xd2, 0xd2));
    EXPECT_EQ(caption.palette().color(QPalette::WindowText), QColor(0x60, 0x60, 0x60));
    setTheme(Theme::DARK);
    EXPECT_EQ(caption.palette().color(QPalette::WindowText), QColor(0xd2, 0xd2, 0xd2));

    // A sheet set directly with setStyleSheet belongs to the owner: the switch that follows must
    // not replace it with the kit's own.
    PushButton owned;
    owned.setStyleSheet(QStringLiteral("QPushButton {background-color: rgb(161, 10, 255);}"));
    setTheme(Theme::LIGHT);
    EXPECT_EQ(owned.styleSheet(), QStringLiteral("QPushButton {background-color: rgb(161, 10, 255);}"));

    PushButton custom;
    setCustomStyleSheet(&custom, QStringLiteral("PushButton{color:red}"), QStringLiteral("PushButton{color:blue}"));
    // The current theme is light here, so the first sheet applies. It is compared by its end
    // because it follows the kit's sheet; placed last, it wins over kit rules of equal
    // specificity.
    EXPECT_TRUE(custom.styleSheet().endsWith(QStringLiteral("PushButton{color:red}")));
    setTheme(Theme::DARK);
    EXPECT_TRUE(custom.styleSheet().endsWith(QStringLiteral("PushButton{color:blue}")));
}

// A rule written for PushButton has to reach the classes derived from it, including one declared
// outside the kit. Qt matches type selectors against the class names in the meta-object chain.
TEST_F(ThemeTest, TypeSelectorsMatchThroughInheritance)
{
    setTheme(Theme::DARK);
    struct Row
    {
        const char* name;
        QPushButton* button;
    };
    PrimaryPushButton primary(QStringLiteral("搜索"));
    TransparentPushButton transparent(QStringLiteral("返回"));
    TransparentDropDownPushButton dropDown(QStringLiteral("图片日期"));
    AppSearchButton subclass(QStringLiteral("x"));
    const Row rows[] = {{"primary", &primary}, {"transparent", &transparent}, {"drop_down", &dropDown},
                        {"app_subclass", &subclass}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The quoted colour form the search button uses.
        setCustomStyleSheet(row.button, QStringLiteral("PushButton{color:\"white\"}"),
                            QStringLiteral("PushButton{color:\"white\"}"));
        // The button is never shown, so nothing has polished it yet; its palette takes the colours
        // of the sheet only once it is polished.
        row.button->ensurePolished();
        EXPECT_EQ(row.button->palette().color(QPalette::ButtonText), QColor(Qt::white));
        // White could also be the dark theme's normal text colour. A colour as unusual as 1, 2, 3
        // shows that the value really comes from the custom sheet.
        setCustomStyleSheet(row.button, QStringLiteral("PushButton{color: rgb(1, 2, 3)}"),
                            QStringLiteral("PushButton{color: rgb(1, 2, 3)}"));
        row.button->ensurePolished();
        EXPECT_EQ(row.button->palette().color(QPalette::ButtonText), QColor(1, 2, 3));
    }
}

TEST_F(ThemeTest, SettingPageSheetExistsForBothThemes)
{
    // The theme is passed in, so both sheets can be read while the current theme stays light.
    for (Theme theme : {Theme::LIGHT, Theme::DARK}) {
        EXPECT_FALSE(StyleSheet::SETTING_INTERFACE.content(theme).isEmpty());
    }
    EXPECT_EQ(StyleSheet::SETTING_INTERFACE.path(Theme::DARK), QStringLiteral(":/gallery/qss/dark/setting_interface.qss"));
    QWidget page;
    // Applied only once: the page has to receive the dark sheet from the theme switch below
    // without a second call.
    StyleSheet::SETTING_INTERFACE.apply(&page);
    EXPECT_EQ(page.styleSheet(), StyleSheet::SETTING_INTERFACE.content(Theme::LIGHT));
    setTheme(Theme::DARK);
    EXPECT_EQ(page.styleSheet(), StyleSheet::SETTING_INTERFACE.content(Theme::DARK));
}

// Needs no fixture, since the theme is given with each call that depends on it.
TEST(FluentIconTest, EveryIconRendersAndThemesDiffer)
{
    const FluentIcon icons[] = {FluentIcon::HOME,   FluentIcon::PAUSE_BOLD, FluentIcon::PLAY_SOLID, FluentIcon::CAMERA,
                                FluentIcon::DOWNLOAD, FluentIcon::CALENDAR, FluentIcon::PHOTO,      FluentIcon::SEARCH,
                                FluentIcon::ACCEPT, FluentIcon::PEOPLE,     FluentIcon::FONT,       FluentIcon::PALETTE,
                                FluentIcon::CLOSE,  FluentIcon::CHEVRON_DOWN, FluentIcon::SKIP_BACK, FluentIcon::SKIP_FORWARD};
    for (const FluentIcon& icon : icons) {
        SCOPED_TRACE(int(icon.id()));
        const QImage dark = icon.image(QSize(32, 32), Theme::DARK);
        const QImage light = icon.image(QSize(32, 32), Theme::LIGHT);
        ASSERT_FALSE(dark.isNull());
        EXPECT_NE(dark, light);
        // A picture can be valid and still blank, so the test counts the pixels with alpha above
        // 128. More than 10 of the 1024 must be that solid; faint edge pixels do not count.
        int opaque = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                opaque += qAlpha(dark.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 10) << "icon draws nothing";
        EXPECT_FALSE(icon.icon(Theme::DARK).pixmap(24, 24).isNull());
    }
    for (const InfoBarIcon& icon : {InfoBarIcon::SUCCESS, InfoBarIcon::WARNING, InfoBarIcon::ERROR, InfoBarIcon::INFORMATION})
        EXPECT_FALSE(icon.image(QSize(20, 20)).isNull());
}

TEST(FluentIconTest, PlayIconRendersOnPoolThreads)
{
    // Each pool thread renders into a slot of its own and counts the latch
    // down; the test reads the slots after the latch. (QFuture's result
    // store would hand the pictures over under Qt's own lock, which a
    // ThreadSanitizer build cannot see.)
    constexpr int kRuns = 16;
    // The mark's token is a static, not a capture: the job must not read
    // its captures before it has taken the hand-over.
    static const int handover = 0;
    // Sized before any job starts. The jobs write to different elements at the same time without a
    // lock, which holds only as long as the vector is not resized.
    std::vector<QImage> images(kRuns);
    std::latch rendered(kRuns);
    // Declared after the images and the latch, so it is destroyed before them. Its destructor
    // waits for running jobs, which keeps the references they captured valid until the last one
    // has returned.
    QThreadPool pool;
    for (int i = 0; i < kRuns; ++i) {
        // The index is captured by value, as i changes while earlier jobs are still waiting to
        // run.
        std::function<void()> job = [&images, &rendered, i] {
            oriventa::handoverReceived(&handover);
            images[size_t(i)] = FluentIcon::PLAY_SOLID.image(QSize(40, 40), Theme::DARK);
            rendered.count_down();
        };
        // The job is complete before the pool, which Qt hands it to, runs it.
        oriventa::handoverSent(&handover);
        pool.start(std::move(job));
    }
    // Returns after all 16 jobs have counted down. Each counts down after its write, so every slot
    // is complete when the loop below reads it.
    rendered.wait();
    for (const QImage& image : images) {
        ASSERT_EQ(image.size(), QSize(40, 40));
        // White in the middle of the triangle, transparent in the corner.
        EXPECT_EQ(QColor::fromRgba(image.pixel(20, 20)), QColor(Qt::white));
        EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
    }
}

}  // namespace

#include "theme_test.moc"
