// A label too narrow for its text shows the end of it behind "…", cut before
// a whole clause where one fits, looks as the label would with that text,
// follows its width, and gives the whole text as its tooltip.
#include "modules/libs/ui/elided_label.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

namespace {

const QString kEnd = QStringLiteral("照片 扫描完成：成功 4，失败 1，无法读取的文件夹 1");

TEST(ElidedLabel, CutsBeforeAWholeClauseThatFits)
{
    QFont font = QApplication::font();
    font.setPixelSize(11);
    const QFontMetrics m(font);
    const auto width_of = [&m](const char* text) { return m.horizontalAdvance(QString::fromUtf8(text)); };
    struct Row {
        const char* name;
        int width;
        const char* shown;
    } rows[] = {
        {"fits", width_of("照片 扫描完成：成功 4，失败 1，无法读取的文件夹 1"),
         "照片 扫描完成：成功 4，失败 1，无法读取的文件夹 1"},
        {"the name goes", width_of("…扫描完成：成功 4，失败 1，无法读取的文件夹 1"),
         "…扫描完成：成功 4，失败 1，无法读取的文件夹 1"},
        {"then the clause before the counts", width_of("…成功 4，失败 1，无法读取的文件夹 1"),
         "…成功 4，失败 1，无法读取的文件夹 1"},
        // One pixel less: never "…4，失败 1…", a count without its word.
        {"a count goes with its word", width_of("…成功 4，失败 1，无法读取的文件夹 1") - 1,
         "…失败 1，无法读取的文件夹 1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(elide_start_at_breaks(kEnd, m, row.width).toStdString(), row.shown) << row.name;

    // No clause fits: the end that does, cut anywhere.
    const int narrow = width_of("…读取的文件夹 1");
    const QString cut = elide_start_at_breaks(kEnd, m, narrow);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("…")) && kEnd.endsWith(cut.mid(1))) << cut.toStdString();
    EXPECT_LE(m.horizontalAdvance(cut), narrow);
    EXPECT_GE(cut.size(), 6);
}

// The bottom bar's label: fixed width, right-aligned plain text, padded and
// coloured by the window's sheet. `twin` is a plain label beside it.
struct Bar {
    explicit Bar(Qt::TextFormat format = Qt::PlainText)
    {
        frame.setObjectName(QStringLiteral("bottomBar"));
        set_font_size(11);
        auto* layout = new QHBoxLayout(&frame);
        layout->setContentsMargins(0, 0, 0, 0);
        for (QLabel* label : {&version, &twin}) {
            label->setParent(&frame);
            label->setFixedWidth(200);
            label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
            label->setTextFormat(Qt::PlainText);
            layout->addWidget(label);
        }
        version.setTextFormat(format);
        show_end_when_cut(&version);
        frame.resize(420, 24);
        frame.show();
    }
    void set_font_size(int pixels)
    {
        frame.setStyleSheet(QStringLiteral("#bottomBar { background-color: rgb(44, 49, 58); }"
                                           "#bottomBar QLabel { font-size: %1px; color: rgb(113, 126, 149);"
                                           " padding-left: 10px; padding-right: 10px; padding-bottom: 2px; }")
                                .arg(pixels));
    }
    // Whether `version` looks as a plain label with `text` does.
    bool looks_like(const QString& text)
    {
        twin.setFixedWidth(version.width());
        twin.setText(text);
        QApplication::processEvents();
        return version.grab().toImage() == twin.grab().toImage();
    }
    QFrame frame;
    QLabel version;
    QLabel twin;
};

TEST(ElidedLabel, ShowsTheEndAsTheLabelWouldAndFollowsItsWidth)
{
    Bar bar;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar.frame));
    bar.version.setText(kEnd);
    EXPECT_EQ(bar.version.text(), kEnd) << "the label keeps its whole text";
    const QString shown = shown_text(&bar.version);
    ASSERT_NE(shown, kEnd);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("…")) && kEnd.endsWith(shown.mid(1))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("失败 1，无法读取的文件夹 1"))) << shown.toStdString();
    EXPECT_TRUE(bar.looks_like(shown));
    EXPECT_FALSE(bar.looks_like(kEnd)) << "the whole text, cut at its start by the label";

    // Wider: more of it, then all of it.
    bar.version.setFixedWidth(260);
    const QString wider = shown_text(&bar.version);
    EXPECT_GT(wider.size(), shown.size()) << wider.toStdString();
    EXPECT_TRUE(bar.looks_like(wider));
    bar.version.setFixedWidth(400);
    EXPECT_EQ(shown_text(&bar.version), kEnd);
    EXPECT_TRUE(bar.looks_like(kEnd));

    // A larger font: less of it.
    bar.version.setFixedWidth(200);
    bar.set_font_size(14);
    QApplication::processEvents();
    const QString larger = shown_text(&bar.version);
    EXPECT_LT(larger.size(), shown.size()) << larger.toStdString();
    EXPECT_TRUE(bar.looks_like(larger));
    bar.set_font_size(11);

    // A short text shows whole, as the label shows it.
    bar.version.setText(QStringLiteral("照片 扫描图片中..."));
    EXPECT_EQ(shown_text(&bar.version), bar.version.text());
    EXPECT_TRUE(bar.looks_like(bar.version.text()));
}

// Whatever the label was set to, it shows its text as a plain label does:
// markup is text here, cut or not, and a right-to-left text has the indent
// on its own side, as QLabel puts it.
TEST(ElidedLabel, LooksAsAPlainLabelWhateverItWasSetTo)
{
    struct Row {
        const char* name;
        QString text;
        Qt::TextFormat format;  // the label's own before it shows the end
        Qt::Alignment alignment;
        int indent;
        bool cut;
    };
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter;
    const Row rows[] = {
        {"markup on a label of automatic format, cut",
         QStringLiteral("<b>相册</b> 扫描完成：成功 4，失败 1，无法读取的文件夹 1"), Qt::AutoText, right, -1, true},
        {"markup on a label of automatic format, fitting", QStringLiteral("<b>相册</b> 扫描完成"), Qt::AutoText, right,
         -1, false},
        {"right-to-left text, left-aligned and indented, cut",
         QString::fromUtf8("סריקת התמונות הסתיימה: הצליחו 4, נכשלו 1, תיקיות שלא נקראו 1"), Qt::PlainText,
         Qt::AlignLeft | Qt::AlignVCenter, 16, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bar bar(row.format);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar.frame));
        for (QLabel* label : {&bar.version, &bar.twin}) {
            label->setAlignment(row.alignment);
            label->setIndent(row.indent);
        }
        bar.version.setText(row.text);
        const QString shown = shown_text(&bar.version);
        EXPECT_EQ(shown != row.text, row.cut) << shown.toStdString();
        EXPECT_TRUE(bar.looks_like(shown)) << shown.toStdString();
    }
}

TEST(ElidedLabel, TheTooltipGivesACutTextWholeAsItStands)
{
    Bar bar;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar.frame));
    const auto hover = [&bar] {
        const QPoint at = bar.version.rect().center();
        QHelpEvent help(QEvent::ToolTip, at, bar.version.mapToGlobal(at));
        QApplication::sendEvent(&bar.version, &help);
        // A label without a tooltip of its own ignores the event.
        if (!help.isAccepted() || !QToolTip::isVisible())
            return QString();
        QTextDocument shown;
        shown.setHtml(QToolTip::text());
        return shown.toPlainText();
    };
    const QString marked = QStringLiteral("<b>相册</b> & 朋友 扫描完成：成功 4，失败 1，无法读取的文件夹 1");
    bar.version.setText(marked);
    EXPECT_EQ(hover(), marked);
    const auto tip_size = [] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QStringLiteral("qtooltip_label") && top->isVisible())
                return std::pair{top->size(), top->fontMetrics().lineSpacing()};
        return std::pair{QSize(), 0};
    };
    // On one line, as the message is, not broken into a narrow column.
    const auto [one_line, line] = tip_size();
    ASSERT_TRUE(one_line.isValid());
    EXPECT_LT(one_line.height(), 2 * line) << one_line.width() << "x" << one_line.height();
    // One longer than the screen is wide is broken into lines on it.
    const QString endless = QString(400, QChar(u'长')) + QStringLiteral(" 扫描图片中...");
    bar.version.setText(endless);
    EXPECT_EQ(hover(), endless);
    const QSize wrapped = tip_size().first;
    ASSERT_TRUE(wrapped.isValid());
    EXPECT_LE(wrapped.width(), bar.version.screen()->availableGeometry().width());
    bar.version.setText(QStringLiteral("照片 扫描图片中..."));
    EXPECT_EQ(hover(), QString()) << "a text that fits has no tooltip";
    QToolTip::hideText();
}

}  // namespace
