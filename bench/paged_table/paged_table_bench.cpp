// Prints what a page turn of a row table costs:
//  - on a list of 1,200 records against one of 1,000,200 (the list size
//    should not matter: a turn costs the page);
//  - against filling the same page, with the same cells, straight into a
//    QTableWidget (what the paging adds to the table work).
// Each figure is the best of several rounds, taken in turn, so that load on
// the machine weighs on all of them alike.
// paged_table_bench [turns per round] [page size]; run it with
// QT_QPA_PLATFORM=offscreen.

#include "../bench_args.h"
#include "modules/ui_manager/paged_table/create_table.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Owner : QObject, ui_table::DelRowActions {
    void delete_button_del(const ui_table::TableRow&) override {}
    void show_button_del(const ui_table::TableRow&) override {}
};

QVariantList rows(qsizetype count)
{
    const QStringList row{QStringLiteral("IMG_0001.jpg"), QStringLiteral("相册/2024/IMG_0001.jpg"),
                          QStringLiteral("cannot identify image file")};
    return QVariantList(count, QVariant(row));
}

// A row table over `count` records, turned through its page bar.
class Turner {
public:
    Turner(qsizetype count, int page_size)
    {
        auto* layout = new QVBoxLayout(&window_);
        table_ = new QTableWidget;
        frame_ = new QFrame;
        layout->addWidget(table_);
        layout->addWidget(frame_);
        paged_ = std::make_unique<ui_table::CreateTableDel>(
            &owner_, table_, QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                         QStringLiteral("d")},
            frame_);
        paged_->is_table = true;
        paged_->page_size = page_size;
        paged_->init_table(rows(count));
        for (QPushButton* b : frame_->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("确定"))
                jump_ = b;
    }
    // Seconds per turn over `turns` turns to full pages.
    double turns(int turns)
    {
        const qsizetype pages = std::max<qsizetype>(paged_->count_pages() - 1, 1);  // the last may be short
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < turns; ++i) {
            paged_->skipPageEdit->setText(QString::number((next_++ * 7919) % pages + 1));
            jump_->click();
        }
        return timer.nsecsElapsed() / 1e9 / turns;
    }

private:
    QWidget window_;
    QTableWidget* table_;
    QFrame* frame_;
    Owner owner_;
    std::unique_ptr<ui_table::CreateTableDel> paged_;
    QPushButton* jump_ = nullptr;
    qint64 next_ = 0;
};

// Seconds per fill of a page, with the same cells, straight into a QTableWidget.
double raw_fills(QTableWidget& table, int turns, int page_size)
{
    const QVariantList list = rows(page_size);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < turns; ++i) {
        table.clearContents();
        table.setRowCount(page_size);
        for (int r = 0; r < page_size; ++r) {
            const QStringList cells = list.at(r).toStringList();
            for (int c = 0; c < 3; ++c)
                table.setItem(r, c, new QTableWidgetItem(cells.at(c)));
            auto* cell = new QWidget;
            auto* row = new QHBoxLayout(cell);
            for (const char* icon :
                 {":/icons/images/icons/cil-magnifying-glass.png", ":/icons/images/icons/cil-x-circle.png"}) {
                auto* button = new QPushButton;
                button->setMinimumSize(15, 20);
                button->setMaximumSize(15, 20);
                button->setStyleSheet(QStringLiteral("border:none;"));
                button->setCursor(Qt::PointingHandCursor);
                QIcon picture;
                picture.addFile(QString::fromLatin1(icon), QSize(), QIcon::Normal, QIcon::Off);
                button->setIcon(picture);
                row->addWidget(button);
            }
            table.setCellWidget(r, 3, cell);
        }
    }
    return timer.nsecsElapsed() / 1e9 / turns;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: paged_table_bench [TURNS=20] [PAGE_SIZE=300]\n"
                                       "Turns pages of a row table over a small and a 1,000,200-record list.\n"))
        return 0;
    QApplication app(argc, argv);
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int page_size = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    constexpr int kRounds = 5;

    // The page bar's console lines go to /dev/null while the turns run.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);

    Turner small(4 * page_size, page_size);
    Turner large(3334 * page_size, page_size);
    QTableWidget bare(0, 4);
    small.turns(3);  // warm-up: fonts, styles, caches
    large.turns(3);
    raw_fills(bare, 3, page_size);
    double best_small = std::numeric_limits<double>::max();
    double best_large = best_small;
    double best_raw = best_small;
    for (int round = 0; round < kRounds; ++round) {
        best_small = std::min(best_small, small.turns(turns));
        best_large = std::min(best_large, large.turns(turns));
        best_raw = std::min(best_raw, raw_fills(bare, turns, page_size));
        // Replaced button cells are deleted by the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::fflush(stdout);
    if (saved >= 0)
        dup2(saved, STDOUT_FILENO);
    std::printf("page turn, %d rows a page, best of %d rounds of %d turns\n", page_size, kRounds, turns);
    std::printf("  %9lld records:  %8.3f ms\n", static_cast<long long>(4 * page_size), best_small * 1e3);
    std::printf("  %9lld records:  %8.3f ms\n", static_cast<long long>(3334 * page_size), best_large * 1e3);
    std::printf("  bare table fill:    %8.3f ms\n", best_raw * 1e3);
    std::printf("ratio large / small list:        %.2f (goal: about 1)\n", best_large / best_small);
    std::printf("ratio paged table / bare table:  %.2f (goal: below 1.2)\n", best_large / best_raw);
    return 0;
}
