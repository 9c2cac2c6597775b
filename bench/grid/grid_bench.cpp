// Prints what the result grid and the library tree cost the window:
//  - the first page (1,000 hits of a 10,000-hit list) from the call that
//    hands the list over to the page painted with all its tiles, against
//    decoding the page's 1,000 thumbnails alone with QImageReader (goal:
//    at most 1.5x);
//  - the longest stall of the GUI thread while that page fills, measured by
//    a 10 ms timer that records how late it fires (goal: at most 50 ms);
//  - the same stall while the library tree lists a folder of 100,000 entries
//    (half of them pictures) and hands them to the library page's grid.
// grid_bench [work folder]; run it with QT_QPA_PLATFORM=offscreen. The work
// folder must exist; without one a temporary folder is used and removed at
// the end.

#include "../bench_args.h"
#include "app/main_window.h"
#include "modules/forms/main_form.h"
#include "modules/libs/core/jpeg_exif.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/core/thumbnail_record.h"
#include "modules/settings/setting_change_value.h"
#include "modules/ui_manager/image_tree/image_tree_widget.h"
#include "modules/ui_manager/image_widgets/image_list_widget.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kHits = 10000;
constexpr int kPage = 1000;
constexpr int kEntries = 100000;

// Measures how late a 10 ms timer fires while it runs: the longest stall of
// the event loop.
class StallProbe : public QObject {
public:
    void start()
    {
        worst_ = 0;
        clock_.start();
        last_ = 0;
        timer_.setInterval(10);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_ - 10);
            last_ = now;
        });
        timer_.start();
    }
    qint64 stop()
    {
        timer_.stop();
        QObject::disconnect(&timer_, nullptr, this, nullptr);
        return std::max<qint64>(worst_, 0);
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// Runs the event loop until `done` holds (checked every millisecond).
template <class Pred>
bool wait_for(Pred done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

QImage scene(int seed)
{
    QImage image(200, 150, QImage::Format_RGB888);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor::fromHsv((seed * 47) % 360, 120, 230));
    p.setBrush(QColor::fromHsv((seed * 47 + 120) % 360, 200, 160));
    p.drawEllipse(QPoint(60 + seed % 80, 70), 40, 40);
    return image;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv,
                             "usage: grid_bench [WORK_FOLDER]\n"
                             "Fills the result grid with 10,000 hits and lists a folder of 100,000 entries in the\n"
                             "library tree; prints the first page's time against bare thumbnail decoding and the\n"
                             "longest GUI stalls. Run with QT_QPA_PLATFORM=offscreen.\n"))
        return 0;
    const QString given = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (!bench::folder_or_empty("grid_bench", "the work folder", given))
        return 2;
    QApplication app(argc, argv);
    QTemporaryDir temp;
    const QString root = given.isEmpty() ? temp.path() : given;
    QDir::setCurrent(root);
    SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
    settings.set_value("thumbnail_folder", (root + QStringLiteral("/thumbs")).toStdString());
    constexpr int kRounds = 3;

    // The library: 1,000 pictures with their thumbnails and records, listed
    // ten times over as a 10,000-hit list.
    const QString library = root + QStringLiteral("/library");
    QDir().mkpath(library);
    std::printf("preparing %d pictures and thumbnails...\n", kPage);
    std::fflush(stdout);
    QStringList thumbnails;
    QVariantList hits;
    for (int i = 0; i < kPage; ++i) {
        const QString file = library + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        const QImage picture = scene(i);
        picture.save(file, "JPG");
        const QString thumb = get_thumbnail_path(1, library, file);
        save_jpeg_with_exif(picture, thumb,
                            make_exif_dict(picture, Json{{"file_info", nullptr}, {"coord", "[]"},
                                                         {"file_path", file.toStdString()}}));
        thumbnails.append(thumb);
    }
    for (int i = 0; i < kHits; ++i) {
        hits.append(QVariantMap{
            {QStringLiteral("path"), library + QStringLiteral("/IMG_%1.jpg").arg(i % kPage, 5, 10, QLatin1Char('0'))},
            {QStringLiteral("folder_path"), library},
            {QStringLiteral("folder_id"), 1},
            {QStringLiteral("score"), 90.0 - i * 0.001},
            {QStringLiteral("frame_second"), QVariant()}});
    }

    // The folder of 100,000 entries, half of them pictures.
    const QString big = root + QStringLiteral("/big");
    QDir().mkpath(big);
    std::printf("preparing a folder of %d entries...\n", kEntries);
    std::fflush(stdout);
    for (int i = 0; i < kEntries; ++i) {
        const QByteArray name =
            QFile::encodeName(big + (i % 2 ? QStringLiteral("/data_%1.bin") : QStringLiteral("/pic_%1.jpg")).arg(i));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }

    MainWindow window;
    Ui_MainWindow& ui = *window.ui;
    window.resize(1280, 800);
    window.show();
    StallProbe probe;
    QElapsedTimer timer;
    std::vector<double> raw, page, page_stall, first, whole, tree_stall, cached, cached_stall;
    for (int round = 0; round < kRounds; ++round) {
        // Raw: the page's thumbnails decoded one after the other.
        timer.start();
        for (const QString& thumb : std::as_const(thumbnails)) {
            QImageReader reader(thumb);
            reader.read();
        }
        raw.push_back(timer.nsecsElapsed() / 1e6);

        // Ours: from handing the list over to the page painted, in a new
        // result page each round.
        ui.stackedWidget->setCurrentWidget(ui.show);
        auto* results = new ImageWidgetPictureButton(&window, ui.search_result_show_frame, ui.datetime_show_frame,
                                                     ui.frame_page_show_frame, 170, true, kPage);
        wait_for([] { return false; }, 200);
        probe.start();
        timer.restart();
        results->init_table(hits);
        const bool filled = wait_for(
            [&] { return results->imageList->count() == kPage && !results->currently_scanning; }, 120000);
        results->imageList->viewport()->repaint();
        page.push_back(timer.nsecsElapsed() / 1e6);
        page_stall.push_back(probe.stop());
        if (!filled) {
            std::printf("the first page did not fill\n");
            return 1;
        }
        delete results->imageList.data();
        delete results;
        delete ui.search_result_show_frame->layout();
        delete ui.frame_page_show_frame->layout();

        // The tree: a new tree each round, so the folder is listed anew.
        ui.stackedWidget->setCurrentWidget(ui.picture_tree);
        auto* grid = new ImageWidgetPictureButton(&window, ui.listWidget_frame_picture, ui.datetime_picture,
                                                  ui.total_page_picture, 170, false);
        auto* tree = new ImageTreeWidget(&window, ui.TreeWidget_frame_picture, grid);
        tree->add_folder_picture(2, big);
        bool listed = false;
        QObject::connect(tree, &ImageTreeWidget::listing_finished, [&listed] { listed = true; });
        wait_for([] { return false; }, 200);
        probe.start();
        timer.restart();
        tree->treeItemClicked(tree->topLevelItem(0), 0);
        wait_for([&] { return grid->total_images.size() == 800; }, 120000);
        first.push_back(timer.nsecsElapsed() / 1e6);
        wait_for([&] { return listed && !grid->currently_scanning; }, 300000);
        whole.push_back(timer.nsecsElapsed() / 1e6);
        tree_stall.push_back(probe.stop());
        // The next click shows the whole listing from the cache.
        probe.start();
        timer.restart();
        tree->treeItemClicked(tree->topLevelItem(0), 0);
        wait_for([&] { return grid->total_images.size() == kEntries / 2 && !grid->currently_scanning; }, 120000);
        cached.push_back(timer.nsecsElapsed() / 1e6);
        cached_stall.push_back(probe.stop());
        delete tree;
        delete grid->imageList.data();
        delete grid;
        delete ui.TreeWidget_frame_picture->layout();
        delete ui.listWidget_frame_picture->layout();
        delete ui.total_page_picture->layout();
    }

    auto all = [](const std::vector<double>& v) {
        QStringList parts;
        for (double x : v)
            parts.append(QString::number(x, 'f', 0));
        return parts.join(QStringLiteral(", ")).toStdString();
    };
    std::printf("\nmedians of %d rounds (each round's figure in brackets)\n", kRounds);
    std::printf("first page of %d hits (page %d), thumbnails on:\n", kHits, kPage);
    std::printf("  painted page            %8.1f ms  [%s]\n", median(page), all(page).c_str());
    std::printf("  thumbnails decoded only %8.1f ms  [%s]\n", median(raw), all(raw).c_str());
    std::printf("  ratio                   %8.2f x   (goal <= 1.5)\n", median(page) / median(raw));
    std::printf("  longest GUI stall       %8.0f ms  [%s]  (goal <= 50)\n", median(page_stall), all(page_stall).c_str());
    std::printf("library tree, folder of %d entries (%d pictures):\n", kEntries, kEntries / 2);
    std::printf("  first 800 shown after   %8.1f ms  [%s]\n", median(first), all(first).c_str());
    std::printf("  whole listing after     %8.1f ms  [%s]\n", median(whole), all(whole).c_str());
    std::printf("  longest GUI stall       %8.0f ms  [%s]  (goal <= 50)\n", median(tree_stall), all(tree_stall).c_str());
    std::printf("  cached listing shown    %8.1f ms, longest stall %.0f ms\n", median(cached), median(cached_stall));
    return 0;
}
