// One picture of each table kind in each theme, for a person to look at:
// <build>/test_artifacts/paged_table_<kind>_<theme>.png.

#include "table_fixture.h"

#include "fluent/theme.h"
#include "modules/forms/dark_css.h"

#include <QDir>
#include <QTest>

namespace {

// The callbacks do nothing but must be there: a table whose owner lacks them gets no button cells,
// and the pictures would miss them.
struct Owner : QObject, ui_table::AddRowActions, ui_table::DelRowActions, ui_table::PictureRowActions {
    void delete_button_add(const ui_table::TableRow&) override {}
    void show_button_add(const ui_table::TableRow&) override {}
    void delete_button_del(const ui_table::TableRow&) override {}
    void show_button_del(const ui_table::TableRow&) override {}
    void delete_button_picture(const ui_table::TableRow&) override {}
    void show_button_picture(const ui_table::TableRow&) override {}
};

// Five cells are built for each row and cut to the first `cells`, so 3 and 5 both work; asking for
// more still gives 5.
QVariantList sample_rows(int cells)
{
    const QString names[] = {QStringLiteral("IMG_20240512_081233.jpg"), QStringLiteral("家庭聚会 合影.png"),
                             QStringLiteral("scan-0042.tif"), QStringLiteral("<b>报价单</b>.psd"),
                             QStringLiteral("DSC00917.JPG")};
    QVariantList rows;
    // More rows than the 300 on a page of the failed-pictures table, so its page bar has 3 pages
    // to show.
    for (int i = 0; i < 650; ++i) {
        const QString name = names[i % 5];
        QStringList row{name, QStringLiteral("相册/2024/旅行/") + name,
                        QStringLiteral("cannot identify image file: 文件头损坏，无法读取图片的尺寸与颜色信息 (%1)").arg(i),
                        QStringLiteral("2024-05-12 08:12:33"), QStringLiteral("%1.27M").arg(i % 9 + 1)};
        rows.append(QStringList(row.mid(0, cells)));
    }
    return rows;
}

void shoot(const QString& kind, Theme theme)
{
    // Set before the widgets are built, so they are created under the theme to be shown.
    setTheme(theme);
    TableHost host;
    if (theme == Theme::DARK) {
        // As the failed-pictures window does: the dark sheet on the dialog.
        host.window.setStyleSheet(QString::fromUtf8(DARK_CSS));
    }
    Owner owner;
    std::unique_ptr<PagedTableCore> table;
    if (kind == QStringLiteral("add")) {
        table = std::make_unique<ui_table::CreateTableAdd>(
            &owner, host.table,
            QStringList{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("说明"),
                        QStringLiteral("操作")},
            host.frame);
    } else if (kind == QStringLiteral("del")) {
        table = std::make_unique<ui_table::CreateTableDel>(
            &owner, host.table,
            QStringList{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("说明"),
                        QStringLiteral("操作")},
            host.frame);
    } else if (kind == QStringLiteral("picture")) {
        table = std::make_unique<ui_table::CreateTablePicture>(
            &owner, host.table,
            QStringList{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("说明"),
                        QStringLiteral("修改时间"), QStringLiteral("大小"), QStringLiteral("状态"),
                        QStringLiteral("操作")},
            host.frame);
    } else {
        // "failed", or a name that none of the branches above knows, gives the older table with
        // its three text columns.
        table = std::make_unique<table_base::CreateTablePicture>(
            &owner, host.table,
            QStringList{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("文件异常信息")}, host.frame);
    }
    table->is_table = true;
    // The picture table has 7 columns but takes 5 cells a row; it fills the status and the buttons
    // itself.
    const int cells = kind == QStringLiteral("picture") ? 5 : 3;
    table->init_table(sample_rows(cells));
    host.window.show();
    // A failed ASSERT leaves shoot alone, not the test that called it, so the remaining pictures
    // are still taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window));
    QTest::qWait(50);

    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/paged_table_") + kind +
                         (theme == Theme::DARK ? QStringLiteral("_dark.png") : QStringLiteral("_light.png"));
    ASSERT_TRUE(host.window.grab().save(path)) << path.toStdString();
    // save() picks the format from the .png ending; reading the file back shows that it holds a
    // picture Qt can load.
    EXPECT_FALSE(QImage(path).isNull());
}

TEST(PagedTableScreenshots, EachKindInBothThemes)
{
    for (const char* kind : {"add", "del", "picture", "failed"}) {
        shoot(QString::fromLatin1(kind), Theme::LIGHT);
        shoot(QString::fromLatin1(kind), Theme::DARK);
    }
    // The last picture leaves the dark theme on; tests that run later in the same program start
    // from light.
    setTheme(Theme::LIGHT);
}

}  // namespace
