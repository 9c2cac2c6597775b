#include "modules/window_utils/maintenance/data_summary.h"

#include "modules/window_utils/maintenance/summary_rows.h"

#include "fluent/labels.h"
#include "fluent/progress.h"
#include "fluent/style_sheet.h"
#include "fluent/theme.h"
#include "modules/db_manager/database_client.h"
#include "modules/forms/main_form.h"
#include "modules/libs/table_base/table_cells.h"

#include <QFontMetrics>
#include <QHeaderView>

#include <algorithm>
#include <limits>

#include <iostream>

CustomTableItemDelegate::CustomTableItemDelegate(QObject* parent) : GridTableItemDelegate(parent) {}

void CustomTableItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    GridTableItemDelegate::initStyleOption(option, index);
    if (index.column() != 1)
        return;
    const QColor colour = isDarkTheme() ? QColor(Qt::white) : QColor(Qt::red);
    option->palette.setColor(QPalette::Text, colour);
    option->palette.setColor(QPalette::HighlightedText, colour);
}

namespace {

constexpr int kGaugeFontPx = 48;

// The gauge's number at 48 px, or smaller when it would not fit inside the
// arc (five digits and more at the form's 150 px).
int gauge_font_px(RadialGauge* gauge, qint64 value)
{
    const QSize box = gauge->minimumSize().isEmpty() ? gauge->sizeHint() : gauge->minimumSize();
    const int inner = std::min(box.width(), box.height()) - 2 * gauge->strokeWidth() - 8;
    gauge->ensurePolished();
    QFont font = gauge->font();
    for (int px = kGaugeFontPx; px > 12; px -= 2) {
        font.setPixelSize(px);
        if (QFontMetrics(font).horizontalAdvance(QString::number(value)) <= inner)
            return px;
    }
    return 12;
}

}  // namespace

const QStringList& DataSummary::header_labels()
{
    static const QStringList labels = {
        QStringLiteral("文件夹名"), QStringLiteral("文件总数"), QStringLiteral("可搜索文件数"),
        QStringLiteral("异常文件数"), QStringLiteral("以图搜图"), QStringLiteral("主体识别"),
        QStringLiteral("以文搜图"), QStringLiteral("人脸搜图"), QStringLiteral("以色搜图")};
    return labels;
}

DataSummary::DataSummary(Ui_MainWindow& form, QObject* parent) : QObject(parent)
{
    // The main window is dark whatever the kit was left at; the kit's table,
    // gauge and labels take their colours from its theme.
    setTheme(Theme::DARK);
    sql = std::make_unique<KnowledgeBaseManager>();
    radial_gauge = form.RadialGauge;
    tableView = form.tableView;
    widget = &form;

    // One delegate in use whatever the number of refreshes: the one an
    // earlier refresh (or the table itself) installed goes.
    QAbstractItemDelegate* previous = tableView->itemDelegate();
    tableView->setItemDelegate(new CustomTableItemDelegate(tableView));
    if (previous && previous->parent() == tableView)
        previous->deleteLater();

    tableView->setColumnCount(int(header_labels().size()));
    tableView->setHorizontalHeaderLabels(header_labels());
    tableView->resizeColumnsToContents();
    tableView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tableView->setSelectRightClickedRow(true);
    tableView->verticalHeader()->hide();
    tableView->setWordWrap(false);
    // Folder paths are names from the disk: shown as they are, never as markup.
    show_tooltips_as_plain_text(tableView);

    radial_gauge->setTextVisible(true);
    radial_gauge->setStrokeWidth(18);
    ::setFont(radial_gauge, 48);
    // The window's dark sheet gives every widget its 10-point font, and a
    // sheet beats a font set in code: the gauge's own sheet keeps the size.
    radial_gauge->setStyleSheet(QStringLiteral("font-size: %1px;").arg(kGaugeFontPx));
}

DataSummary::~DataSummary() = default;

void DataSummary::init_title_data(qint64 image_total_all, qint64 indexed_image_all)
{
    const auto clamp = [](qint64 v) { return int(std::clamp<qint64>(v, 0, std::numeric_limits<int>::max())); };
    radial_gauge->setRange(0, clamp(image_total_all));
    radial_gauge->setValue(clamp(indexed_image_all));
    radial_gauge->setStyleSheet(QStringLiteral("font-size: %1px;").arg(gauge_font_px(radial_gauge, indexed_image_all)));
    widget->SubtitleLabel_total->setText(QStringLiteral("文件总数   : ") + QString::number(image_total_all));
    widget->SubtitleLabel_indexed->setText(QStringLiteral("可搜索文件数: ") + QString::number(indexed_image_all));
}

void DataSummary::set_table_data()
{
    try {
        const FolderSummary summary = get_folder_info(sql->get_all_folder());
        init_title_data(summary.image_total_all, summary.indexed_image_all);
        // Rows of folders that are gone (or of every folder, once the library
        // is empty) must not stay on the page.
        tableView->clearContents();
        const int count = int(summary.folder_data.size());
        tableView->setRowCount(std::max(count, 8));
        for (int i = 0; i < count; ++i) {
            const QStringList& row = summary.folder_data[size_t(i)];
            for (int j = 0; j < row.size(); ++j) {
                auto* item = new QTableWidgetItem(j == 0 ? folder_name_of(row[j]) : row[j]);
                item->setToolTip(row[j]);
                tableView->setItem(i, j, item);
            }
        }
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
    }
}
