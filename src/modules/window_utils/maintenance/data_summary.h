#pragma once
// The library summary page of the main window: a gauge of searchable files
// against all files, two total labels and one table row per library folder
// with its counts and the recognisers chosen for it. The widgets belong to the
// main window's form; DataSummary only sets them up and fills them.
//
// The controller builds a new DataSummary at every refresh and replaces the
// previous one: its own state is only the database client and the widget
// references. The constructor may throw (the database schema cannot be
// made), and then the previous one stays; the refresh never throws.
//
//     auto* summary = new DataSummary(*window.ui, &window);   // may throw
//     delete window.data_summary;
//     window.data_summary = summary;
//     summary->set_table_data();

#include "fluent/views.h"

#include <QObject>

#include <memory>

class KnowledgeBaseManager;
class RadialGauge;
class GridTableWidget;
class Ui_MainWindow;

// Draws the total-count column ("文件总数") white in the dark theme, red in
// the light one, also in a selected row; every other cell as the kit does.
class CustomTableItemDelegate : public GridTableItemDelegate
{
    Q_OBJECT
public:
    explicit CustomTableItemDelegate(QObject* parent = nullptr);

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class DataSummary : public QObject
{
    Q_OBJECT
public:
    explicit DataSummary(Ui_MainWindow& widget, QObject* parent = nullptr);
    ~DataSummary() override;

    // Reads the library and fills gauge, labels and table; on failure writes
    // the error to the console and leaves what is on screen.
    void set_table_data();
    void init_title_data(qint64 image_total_all, qint64 indexed_image_all);

    static const QStringList& header_labels();

    std::unique_ptr<KnowledgeBaseManager> sql;
    RadialGauge* radial_gauge = nullptr;
    GridTableWidget* tableView = nullptr;
    Ui_MainWindow* widget = nullptr;
};
