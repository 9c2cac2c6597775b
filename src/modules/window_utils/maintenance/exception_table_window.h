#pragma once
// The failed-pictures window of one library folder: the files whose analysis
// failed (name, stored path, error text), page by page, searchable by file
// name, and handed back as a whole for a retry scan.
//
// The rows are read once, by a loader thread that BackgroundJobs owns (so the
// window can be released while it runs; a result without a window is shown
// nowhere). A failing read shows its error where the loading text was.

#include "modules/forms/exception_image_table_form.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QVariantList>

#include <memory>

class QLabel;
namespace table_base {
class CreateTablePicture;
}

class DataLoadThread : public QThread
{
    Q_OBJECT
public:
    explicit DataLoadThread(const QString& category);

    // The folder path as handed in; the query uses its resolved form.
    QString category;

signals:
    // The failed files: each a QStringList of name, stored path, error text.
    void dataLoaded(const QVariantList& rows);
    void loadFailed(const QString& error);

protected:
    void run() override;
};

class ExceptionTableWindow : public QDialog, public Ui_ExceptionTable
{
    Q_OBJECT
public:
    explicit ExceptionTableWindow(const QString& category, QWidget* parent = nullptr);
    ~ExceptionTableWindow() override;

    void on_data_loaded(const QVariantList& rows);
    void on_load_failed(const QString& error);
    void init_table(const QVariantList& rows);
    void send_message();
    void send_search();
    void come_back();

    QString category;
    // The loaded rows; set once, by the first non-empty result.
    QVariantList image_info_list;
    bool rows_loaded = false;
    std::unique_ptr<table_base::CreateTablePicture> ctp;
    QLabel* loading_label = nullptr;
    QPointer<DataLoadThread> dataLoadThread;

signals:
    // The stored paths (relative to the folder) of every loaded row, in
    // loaded order, whatever the search shows.
    void exception_image_re_identify(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_title();
    void load_styles_from_file();
    void init_widget();
    void get_category_exception_data();
    void place_loading_label();
};
