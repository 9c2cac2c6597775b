/*
 * Shows the files of one library folder that failed recognition, lets the user filter them by file
 * name, and hands their paths on for another recognition run. The window's constructor starts a
 * worker thread that queries the database and answers with either the rows or an error text. Until
 * rows arrive, a label covers the table and the buttons have nothing to act on. The full row list
 * is kept apart from what the table displays, so a search can be undone without another query.
 */
#include "modules/window_utils/maintenance/exception_table_window.h"

#include "modules/window_utils/maintenance/summary_rows.h"

#include "modules/db_manager/database_client.h"
#include "modules/forms/dark_css.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/table_base/table_base.h"
#include "modules/libs/ui/background_jobs.h"

#include <QEvent>
#include <QLabel>

#include <filesystem>
#include <iostream>

namespace {

QString resolved_path(const QString& path)
{
    // The path need not exist in full: weakly_canonical resolves the part that does and normalises
    // the rest. On an error the path comes back as it was given.
    std::error_code ec;
    const auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path.toStdString(), ec), ec);
    return ec ? path : QString::fromStdString(p.string());
}

std::string rows_text(const QVariantList& rows)
{
    QStringList out;
    for (const QVariant& row : rows)
        out << QStringLiteral("[") + row.toStringList().join(QStringLiteral(", ")) + QStringLiteral("]");
    return out.join(QStringLiteral(", ")).toStdString();
}

}  // namespace

// ---------------------------------------------------------------- loader

DataLoadThread::DataLoadThread(const QString& category) : category(category) {}

void DataLoadThread::run()
{
    // An exception leaving a thread's run() would end the program, so a failure becomes a log
    // entry and a signal instead.
    try {
        const QString folder = resolved_path(category);
        std::cout << folder.toStdString() << std::endl;
        // Created inside run(), so the client is built and used on the worker thread.
        const KnowledgeBaseManager sql;
        QVariantList rows;
        // The cell order matches the table's headers; the window later reads cell 0 as the name
        // and cell 1 as the path.
        for (const FailedFileRow& r : sql.select_image_info(folder))
            rows.append(QStringList{r.file_name, r.file_path, r.file_info});
        std::cout << "DataLoadThread " << rows_text(rows) << std::endl;
        emit dataLoaded(rows);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        logger().error(QStringLiteral("DataLoadThread ") + QString::fromUtf8(e.what()));
        emit loadFailed(QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------- window

ExceptionTableWindow::ExceptionTableWindow(const QString& category, QWidget* parent)
    : QDialog(parent), category(category)
{
    // Creates the form's widgets, which every later step here uses.
    setupUi(this);
    std::cout << "category " << category.toStdString() << std::endl;
    set_title();
    load_styles_from_file();
    init_widget();
    get_category_exception_data();
    connect(re_identify, &QPushButton::clicked, this, &ExceptionTableWindow::send_message);
    connect(search, &QPushButton::clicked, this, &ExceptionTableWindow::send_search);
    connect(back, &QPushButton::clicked, this, &ExceptionTableWindow::come_back);
}

// The loader belongs to BackgroundJobs and ends by itself.
ExceptionTableWindow::~ExceptionTableWindow() = default;

void ExceptionTableWindow::set_title()
{
    const QString name = folder_name_of(category);
    setWindowTitle(name.isEmpty() ? category : name);
}

void ExceptionTableWindow::load_styles_from_file() { setStyleSheet(QString::fromUtf8(DARK_CSS)); }

void ExceptionTableWindow::init_widget()
{
    ctp = std::make_unique<table_base::CreateTablePicture>(
        this, tableWidget, QStringList{QStringLiteral("文件名"), QStringLiteral("文件路径"), QStringLiteral("文件异常信息")},
        page_turn_frame);
}

void ExceptionTableWindow::get_category_exception_data()
{
    loading_label = new QLabel(QStringLiteral("加载中，请稍候..."), this);
    loading_label->setObjectName(QStringLiteral("loading_label"));
    // The label may later show an error text, which must not be read as markup.
    loading_label->setTextFormat(Qt::PlainText);
    loading_label->setAlignment(Qt::AlignCenter);
    // Over the middle of the (still empty) table rather than over the tool bar.
    table_frame->installEventFilter(this);
    place_loading_label();
    loading_label->show();

    auto* loader = new DataLoadThread(category);
    dataLoadThread = loader;
    // Connected before start() so that a quick result is not missed. The signals come from the
    // worker thread and are queued to the window's thread.
    connect(loader, &DataLoadThread::dataLoaded, this, &ExceptionTableWindow::on_data_loaded);
    connect(loader, &DataLoadThread::loadFailed, this, &ExceptionTableWindow::on_load_failed);
    BackgroundJobs::instance().adopt_thread(loader);
    loader->start();
}

void ExceptionTableWindow::place_loading_label()
{
    if (!loading_label)
        return;
    loading_label->adjustSize();
    // The label is a child of the window, not of the frame, so the frame's area is mapped to
    // window coordinates first. A 400x300 frame at (10, 60) has its centre at (209, 209), which
    // puts a 100x20 label at (160, 200).
    const QRect area(table_frame->mapTo(this, QPoint(0, 0)), table_frame->size());
    QRect r(QPoint(0, 0), loading_label->size());
    r.moveCenter(area.center());
    loading_label->setGeometry(r);
    loading_label->raise();
}

bool ExceptionTableWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == table_frame && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        place_loading_label();
    // The event is only observed here and still reaches the frame.
    return QDialog::eventFilter(watched, event);
}

void ExceptionTableWindow::on_data_loaded(const QVariantList& rows)
{
    // An empty result leaves rows_loaded false, so search and re-identify stay without effect.
    if (!rows.isEmpty()) {
        std::cout << rows_text(rows) << std::endl;
        init_table(rows);
    }
    loading_label->hide();
}

void ExceptionTableWindow::on_load_failed(const QString& error)
{
    loading_label->setText(QStringLiteral("加载失败：") + error);
    // The error text has another width than the loading text, so the label is sized and centred
    // again.
    place_loading_label();
    loading_label->show();
}

void ExceptionTableWindow::init_table(const QVariantList& rows)
{
    // Only the first non-empty result is taken.
    if (rows_loaded)
        return;
    image_info_list = rows;
    rows_loaded = true;
    ctp->init_table(rows);
}

void ExceptionTableWindow::send_search()
{
    const QString text = lineEdit->text();
    if (text.isEmpty()) {
        come_back();
        return;
    }
    if (!rows_loaded)
        return;
    QVariantList hits;
    for (const QVariant& row : std::as_const(image_info_list)) {
        const QStringList cells = row.toStringList();
        // Matches the file name only, with case: "IMG" finds "IMG_1.jpg" but not "img_2.jpg".
        if (!cells.isEmpty() && cells.first().contains(text, Qt::CaseSensitive))
            hits.append(row);
    }
    ctp->update_table(hits);
}

void ExceptionTableWindow::come_back()
{
    lineEdit->setText(QString());
    if (rows_loaded)
        ctp->update_table(image_info_list);
}

void ExceptionTableWindow::send_message()
{
    if (!rows_loaded)
        return;
    QStringList paths;
    // Goes through the full list, so an active search does not narrow what is sent.
    for (const QVariant& row : std::as_const(image_info_list)) {
        const QStringList cells = row.toStringList();
        paths << (cells.size() > 1 ? cells.at(1) : QString());
    }
    emit exception_image_re_identify(paths);
    close();
}
