#pragma once
// What the paged-table tests share: a host window with a table widget and
// an empty page frame (as the owners' forms have them), a table that records
// its page fills, and helpers to read and press the page bar.

#include "modules/ui_manager/paged_table/create_table.h"
#include "modules/libs/table_base/table_base.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

// Texts in assertion messages and traces.
inline std::ostream& operator<<(std::ostream& os, const QString& text)
{
    return os << text.toStdString();
}
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

// The owner's form: a table over an empty frame that receives the page bar,
// in a dialog as the failed-pictures window has them.
struct TableHost {
    QDialog window;
    QTableWidget* table;
    QFrame* frame;

    TableHost()
    {
        auto* layout = new QVBoxLayout(&window);
        table = new QTableWidget(&window);
        frame = new QFrame(&window);
        layout->addWidget(table, 1);
        layout->addWidget(frame);
        window.resize(1100, 420);
    }

    QPushButton* button(const QString& text) const
    {
        for (QPushButton* b : frame->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        ADD_FAILURE() << "no page-bar button " << text.toStdString();
        return nullptr;
    }
    // The page-bar labels in layout order.
    QStringList bar_texts() const
    {
        QStringList texts;
        QLayout* layout = frame->layout();
        for (int i = 0; layout && i < layout->count(); ++i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (auto* label = qobject_cast<QLabel*>(w))
                texts << label->text();
            else if (auto* button = qobject_cast<QPushButton*>(w))
                texts << button->text();
            else if (w)
                texts << QStringLiteral("[box]");
            else
                texts << QStringLiteral("[spacer]");
        }
        return texts;
    }
};

// A paged table of either family that records each page fill as the page
// number and the range of positions it showed.
template <class Base>
class Recorder : public Base {
public:
    using Base::Base;
    struct Fill {
        int page;
        PageRange range;
    };
    std::vector<Fill> fills;
    void add_table_contents() override
    {
        fills.push_back({this->current_page, page_range(this->current_page, this->page_size,
                                                        this->image_info_list.size())});
    }
};

inline QVariantList numbers(qsizetype count)
{
    QVariantList list;
    list.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        list.append(i);
    return list;
}

// Rows of texts: "r<i>c<j>" for `columns` cells.
inline QVariantList text_rows(qsizetype count, int columns)
{
    QVariantList rows;
    for (qsizetype i = 0; i < count; ++i) {
        QStringList cells;
        for (int j = 0; j < columns; ++j)
            cells << QStringLiteral("r%1c%2").arg(i).arg(j);
        rows.append(cells);
    }
    return rows;
}

inline QString cell_text(QTableWidget* table, int row, int column)
{
    QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}
