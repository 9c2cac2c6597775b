// Journey 3 of the acceptance suite: searching the library journey 2 made,
// in every mode, through the real window.

#include "journey.h"
#include "library_steps.h"
#include "search_steps.h"
#include "time_scale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <iterator>
#include <map>

namespace acceptance {

void ControllerJourney::search_the_library()
{
    const TestLibrary& lib = suite().library();
    ASSERT_GE(suite().count(QStringLiteral("SELECT COUNT(*) FROM FileBase")), lib.pictures.size())
        << "needs the library of journey 2";
    QStringList names;
    for (const QString& f : lib.pictures + lib.videos)
        names << QFileInfo(f).fileName();
    const auto name_of = [](const QString& path) { return QFileInfo(path).fileName(); };
    auto p = start_program();
    ASSERT_TRUE(p->running());
    p->screenshot(QStringLiteral("j3_0_start"));

    // By file name.
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文件名搜图"), QStringLiteral("j3_1_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("harbour"), QStringLiteral("j3_1_mode")));
    EXPECT_TRUE(wait_for_first_hit(*p, name_of(lib.english_text), QStringLiteral("j3_1_file_name"), names))
        << "searching the name \"harbour\" does not show " << lib.english_text.toStdString();
    // "全部导出" exports what the page shows, whatever the kind of search:
    // here the file-name search's one hit.
    {
        const QString target = suite().installation().root + QStringLiteral("/exported_by_name");
        ASSERT_TRUE(QDir().mkpath(target));
        EXPECT_TRUE(click_export_all(*p, QStringLiteral("j3_2_export")))
            << "no folder chooser after \"全部导出\" on the file-name search's page";
        choose_in_file_dialog(*p, target);
        QStringList written;
        QElapsedTimer clock;
        clock.start();
        do {
            QThread::msleep(500);
            written = QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        } while (written != QStringList{name_of(lib.english_text)} && clock.elapsed() < scaled_ms(30000));
        p->screenshot(QStringLiteral("j3_2_exported"));
        EXPECT_EQ(written, QStringList{name_of(lib.english_text)});
    }

    // By recognised text, English and Chinese.
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("图片内文字搜图"), QStringLiteral("j3_3_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("Harbour Lights"), QStringLiteral("j3_3_mode")));
    EXPECT_TRUE(wait_for_first_hit(*p, name_of(lib.english_text), QStringLiteral("j3_3_text_english"), names))
        << "the recognised English text is not found";
    EXPECT_TRUE(search_for(*p, kChineseText, QStringLiteral("j3_3_text_english")));
    EXPECT_TRUE(wait_for_first_hit(*p, name_of(lib.chinese_text), QStringLiteral("j3_4_text_chinese"), names))
        << "the recognised Chinese text is not found";

    // By an example picture chosen in the file chooser (the camera button of
    // the search box, its popup's upload button).
    const QString yellow = lib.pictures.at(3);
    if (const auto search_button = p->find_text(QStringLiteral("搜索"), QStringLiteral("j3_7_camera"))) {
        p->click(QPoint(search_button->left() - 28, search_button->center().y()));
        EXPECT_TRUE(p->click_text(QStringLiteral("上传图片"), QStringLiteral("j3_7_popup"), 15000))
            << "the camera button opens no popup with an upload button";
        QThread::msleep(1500);
        p->screenshot(QStringLiteral("j3_7_file_chooser"));
        choose_in_file_dialog(*p, yellow);
        EXPECT_TRUE(wait_for_first_hit(*p, name_of(yellow), QStringLiteral("j3_7_chosen_picture"), names))
            << "the chosen picture is not its own first hit";
    }

    // By a picture another program copied: Ctrl+V over the window.
    const QString blue = lib.pictures.at(1);
    {
        Peer clipboard(suite().display());
        ASSERT_TRUE(clipboard.start(QStringLiteral("copy"), blue)) << "the clipboard's owner did not start";
        // The search box still has the keyboard: a picture is not for it.
        p->key(QStringLiteral("ctrl+v"));
        EXPECT_TRUE(wait_for_first_hit(*p, name_of(blue), QStringLiteral("j3_8_pasted_picture"), names))
            << "the pasted picture is not its own first hit";
    }

    // By a picture dragged from another program and dropped on the window.
    const QString green = lib.pictures.at(2);
    {
        Peer source(suite().display());
        ASSERT_TRUE(source.start(QStringLiteral("drag"), green)) << "the drag source did not start";
        p->screenshot(QStringLiteral("j3_9_drag_source"));
        p->drag(source.window().center(), p->window_rect().center());
        EXPECT_TRUE(wait_for_first_hit(*p, name_of(green), QStringLiteral("j3_9_dropped_picture"), names))
            << "the dropped picture is not its own first hit (the source said: "
            << source.output().toStdString() << ")";
    }

    // Export: the picture search's hits into a folder that already holds a
    // file of the same name as one of them; that file keeps its bytes and
    // the hit's copy gets a free name.
    {
        const std::vector<ScreenLine> hits = grid_tiles(*p, QStringLiteral("j3_10_export_hits"), names);
        const QString target = suite().installation().root + QStringLiteral("/exported");
        ASSERT_TRUE(QDir().mkpath(target));
        const QByteArray mine("a file of the user's, not a picture");
        {
            QFile taken(target + QLatin1Char('/') + name_of(green));
            ASSERT_TRUE(taken.open(QIODevice::WriteOnly) && taken.write(mine) == mine.size());
        }
        std::map<QByteArray, QString> library; // bytes -> file name
        for (const QString& f : lib.pictures + lib.videos) {
            QFile file(f);
            if (file.open(QIODevice::ReadOnly))
                library[file.readAll()] = name_of(f);
        }
        ASSERT_TRUE(click_export_all(*p, QStringLiteral("j3_10_export"))) << "no folder chooser after \"全部导出\"";
        p->screenshot(QStringLiteral("j3_10_export_chooser"));
        choose_in_file_dialog(*p, target);
        // The copies are written under temporary names and renamed: the
        // folder is read until it stands still.
        const auto listing = [&] {
            return QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        };
        QStringList written;
        QElapsedTimer settle;
        settle.start();
        do {
            QThread::msleep(700);
            const QStringList now = listing();
            if (now.size() > 1 && now == written)
                break;
            written = now;
        } while (settle.elapsed() < scaled_ms(30000));
        p->screenshot(QStringLiteral("j3_10_exported"));
        EXPECT_GE(written.size(), 1 + int(std::max<size_t>(hits.size(), 3)))
            << "written: " << written.join(QStringLiteral(", ")).toStdString();
        bool green_copied = false;
        for (const QString& f : written) {
            QFile file(target + QLatin1Char('/') + f);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.toStdString();
            const QByteArray bytes = file.readAll();
            if (f == name_of(green)) {
                EXPECT_EQ(bytes, mine) << "the file already there was replaced";
                continue;
            }
            const auto source = library.find(bytes);
            EXPECT_TRUE(source != library.end()) << f.toStdString() << " is no copy of a library file";
            if (source != library.end() && source->second == name_of(green)) {
                green_copied = true;
                EXPECT_NE(f, name_of(green));
                EXPECT_TRUE(f.startsWith(QFileInfo(green).completeBaseName() + QStringLiteral(" ("))) << f.toStdString();
            }
        }
        EXPECT_TRUE(green_copied) << "the hit whose name was taken was not exported under a free name: "
                                  << written.join(QStringLiteral(", ")).toStdString();
    }
    // A search that finds nothing: the page shows no hit, and "全部导出"
    // says so instead of exporting the picture search's hits from before.
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文件名搜图"), QStringLiteral("j3_11_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("qqzxnothing"), QStringLiteral("j3_11_mode")));
    {
        QElapsedTimer clock;
        clock.start();
        while (!grid_tiles(*p, QStringLiteral("j3_11_no_hits"), names).empty() && clock.elapsed() < scaled_ms(30000))
            QThread::msleep(300);
        EXPECT_TRUE(grid_tiles(*p, QStringLiteral("j3_11_no_hits"), names).empty()) << "the grid still shows hits";
        EXPECT_FALSE(click_export_all(*p, QStringLiteral("j3_11_export")))
            << "\"全部导出\" on a page without hits opened the folder chooser";
        EXPECT_TRUE(p->wait_for_text(QStringLiteral("请选择要导出的图片"), QStringLiteral("j3_11_warning"), 10000))
            << "no warning that the page shows nothing to export";
        p->click_text(QStringLiteral("确定"), QStringLiteral("j3_11_warning"));
    }

    QElapsedTimer clock;
    // By a description (the stand-in models rank arbitrarily: the grid fills).
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文字描述搜图"), QStringLiteral("j3_12_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("a red flower in the garden"), QStringLiteral("j3_12_mode")));
    // Its grid replaces the picture search's: the query pictures' column
    // goes.
    clock.restart();
    std::vector<ScreenLine> tiles;
    QString page;
    const auto described = [&] {
        return tiles.size() >= 3 && !page.contains(QStringLiteral("添加图片")) && !page.contains(QStringLiteral("失败"));
    };
    do {
        tiles = grid_tiles(*p, QStringLiteral("j3_12_description"), names);
        page = p->read_window(QStringLiteral("j3_12_description"));
    } while (!described() && clock.elapsed() < scaled_ms(60000));
    EXPECT_TRUE(described()) << tiles.size() << " tiles; the window shows: " << page.toStdString();
    // By colour: the filter bar's colour button, Qt's colour dialog with the
    // colour typed into its HTML field.
    EXPECT_TRUE(p->click_text(QStringLiteral("颜色搜索"), QStringLiteral("j3_5_colour"), 15000));
    QThread::msleep(1000);
    const auto html = p->find_text(QStringLiteral("HTML"), QStringLiteral("j3_5_colour_dialog"));
    std::optional<ScreenLine> red;
    if (html) {
        p->click(QPoint(html->right() + 50, html->center().y()));
        p->key(QStringLiteral("ctrl+a"));
        p->type(kRed.name());
        p->key(QStringLiteral("Return"));
        red = wait_for_first_hit(*p, name_of(lib.red_picture), QStringLiteral("j3_5_colour_hits"), names);
        EXPECT_TRUE(red) << "the red picture is not the colour search's first hit";
    } else {
        ADD_FAILURE() << "no colour dialog";
    }
    if (red) {
        const QColor tile = mean_colour(p->last_screenshot(), tile_picture(*red));
        EXPECT_GT(tile.red(), 150) << "the first tile is not red: " << tile.name().toStdString();
        EXPECT_LT(tile.green(), 90) << tile.name().toStdString();
        // The grid fills on: every hit the page bar counts ("<n> 张图片";
        // a video's kept frames are hits of their own) gets its tile.
        // (Also waited for: the search's "成功" note is gone, so the
        // picture of this page in the README shows the page bar whole.)
        int count = 0;
        std::size_t shown = 0;
        bool note = false;
        clock.restart();
        do {
            const ResultsPage page = read_results_page(*p, QStringLiteral("j3_5_colour_all"), names);
            count = page.counted;
            note = page.note;
            shown = page.tiles.size();
        } while ((count == 0 || int(shown) != count || note) && clock.elapsed() < scaled_ms(30000));
        EXPECT_GE(count, 2) << "the red picture and the clip's frames are counted";
        EXPECT_EQ(int(shown), count) << "the page bar counts " << count << " hits, the grid shows " << shown;
        // The viewer opens the hit; the grid hands it that one picture, so
        // its previous and next buttons stay on it.
        p->double_click(tile_picture(*red).center());
        const auto viewer = p->window_named(name_of(lib.red_picture));
        EXPECT_TRUE(viewer) << "the viewer did not open the hit";
        if (viewer) {
            QThread::msleep(1000);
            const QRect v = viewer->second;
            const QRect middle(v.center().x() - 60, v.center().y() - 60, 120, 120);
            EXPECT_GT(mean_colour(p->screenshot(QStringLiteral("j3_6_viewer")), middle).red(), 150);
            for (const auto& [button, shot] : {std::pair{QPoint(v.right() - 30, v.center().y()), "j3_6_viewer_next"},
                                               std::pair{QPoint(v.left() + 30, v.center().y()), "j3_6_viewer_previous"}}) {
                p->click(button);
                QThread::msleep(800);
                const QColor shown = mean_colour(p->screenshot(QString::fromLatin1(shot)), middle);
                EXPECT_GT(shown.red(), 150) << shot << ": " << shown.name().toStdString();
                EXPECT_TRUE(p->window_named(name_of(lib.red_picture), 2000)) << shot;
            }
            // Closed as with a title bar's button: only the viewer goes.
            EXPECT_TRUE(close_and_wait(*p, viewer->first, name_of(lib.red_picture))) << "the viewer did not close";
            EXPECT_TRUE(p->running()) << "the program ended with the viewer";
        }
    }

    // A video hit plays from its second: the 4-second clip's frames are
    // stored at seconds 0 to 3, listed in that order; the last one's player
    // starts at 0:03 (it plays on to the end, never through 0:01 and 0:02).
    const QString clip = lib.videos.at(0);
    EXPECT_TRUE(choose_search_mode(*p, QStringLiteral("文件名搜图"), QStringLiteral("j3_13_mode")));
    EXPECT_TRUE(search_for(*p, QStringLiteral("city walk"), QStringLiteral("j3_13_mode")));
    ASSERT_EQ(suite().count(QStringLiteral("SELECT MAX(frame_second) FROM FileBase WHERE file_name = '%1'").arg(name_of(clip))), 3);
    // The grid keeps the previous request's hits (the red picture among the
    // same clip's frames) until the new ones arrive, and on a loaded machine
    // the screen can still show the old frames, the red tile's place blank,
    // after the new ones are in (a double click there hits an empty place
    // of the new grid): wait for a grid holding the clip's frames only, as
    // many as the page bar counts, the search's "成功" note gone (the window
    // has been drawn since the reply), read the same in two screenshots.
    std::vector<ScreenLine> frames;
    std::vector<QPoint> last_places;
    bool stale = true;
    bool settled = false;
    clock.restart();
    do {
        const ResultsPage page =
            read_results_page(*p, QStringLiteral("j3_13_video_hits"), {name_of(clip), name_of(lib.red_picture)});
        const std::vector<ScreenLine>& tiles = page.tiles;
        const QString red_label = QFileInfo(name_of(lib.red_picture)).completeBaseName();
        frames.clear();
        std::copy_if(tiles.begin(), tiles.end(), std::back_inserter(frames), [&](const ScreenLine& t) {
            return QString(t.text).remove(QLatin1Char(' ')).compare(red_label, Qt::CaseInsensitive) != 0;
        });
        stale = frames.size() != tiles.size();
        std::vector<QPoint> places;
        for (const ScreenLine& t : tiles)
            places.push_back(t.box.center());
        const bool same_as_before = !places.empty() && places.size() == last_places.size() &&
                                    std::equal(places.begin(), places.end(), last_places.begin(),
                                               [](QPoint a, QPoint b) { return (a - b).manhattanLength() < 12; });
        settled = same_as_before && !page.note && page.counted == int(tiles.size());
        last_places = places;
    } while ((stale || frames.size() < 4 || !settled) && clock.elapsed() < scaled_ms(60000));
    EXPECT_FALSE(stale) << "the previous request's hits are still shown";
    EXPECT_TRUE(settled) << "the grid did not settle";
    ASSERT_EQ(frames.size(), 4u) << "the clip's four frames are not all shown";
    p->double_click(tile_picture(frames.back()).center());
    const auto player = p->window_named(name_of(clip));
    ASSERT_TRUE(player) << "no player window opened";
    static const QRegularExpression time(QStringLiteral("^00:0(\\d)$"));
    QStringList seen;
    clock.restart();
    while (clock.elapsed() < scaled_ms(15000) && !seen.contains(QStringLiteral("3")) && !seen.contains(QStringLiteral("4"))) {
        std::vector<ScreenLine> lines;
        p->read_region(QStringLiteral("j3_14_player"), player->second, &lines);
        // The player's left time label: where it is now.
        const ScreenLine* now = nullptr;
        for (const ScreenLine& l : lines)
            if (time.match(l.text.trimmed()).hasMatch() && (!now || l.box.left() < now->box.left()))
                now = &l;
        if (now && time.match(now->text.trimmed()).captured(1) != QStringLiteral("0"))
            seen << time.match(now->text.trimmed()).captured(1);
    }
    EXPECT_FALSE(seen.isEmpty()) << "the player's time was not read";
    EXPECT_FALSE(seen.contains(QStringLiteral("1")) || seen.contains(QStringLiteral("2")))
        << "the player started before the hit's second: " << seen.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(close_and_wait(*p, player->first, name_of(clip))) << "the player did not close";

    // The photo stored on its side shows upright: its tile, its details'
    // resolution and the viewer (the upright photo's top is kTurnedTop, its
    // bottom kTurnedBottom; on its side they would stand left and right).
    const auto upright = [](const QColor& top, const QColor& bottom) {
        return top.blue() > top.red() + 60 && bottom.red() > bottom.blue() + 60;
    };
    const QString turned = name_of(lib.turned_photo);
    EXPECT_TRUE(search_for(*p, QStringLiteral("portrait"), QStringLiteral("j3_15_mode")));
    // Its tile's label, read off the grid (a reading may take a letter or
    // two for another: "portralt").
    std::optional<ScreenLine> turned_hit;
    clock.restart();
    do {
        std::vector<ScreenLine> lines;
        const QRect w = p->window_rect();
        p->read_region(QStringLiteral("j3_15_turned_hit"), QRect(w.left(), w.top() + 110, w.width(), w.height() - 170),
                       &lines);
        for (const ScreenLine& l : lines)
            if (QString(l.text).remove(QLatin1Char(' ')).startsWith(QStringLiteral("port"), Qt::CaseInsensitive)) {
                turned_hit = l;
                break;
            }
    } while (!turned_hit && clock.elapsed() < scaled_ms(60000));
    ASSERT_TRUE(turned_hit) << "searching the name \"portrait\" does not show the turned photo";
    {
        const QPoint c = tile_picture(*turned_hit).center();
        const QImage shot = p->screenshot(QStringLiteral("j3_15_turned_tile"));
        const QColor top = mean_colour(shot, QRect(c.x() - 8, c.y() - 41, 16, 12));
        const QColor bottom = mean_colour(shot, QRect(c.x() - 8, c.y() + 29, 16, 12));
        EXPECT_TRUE(upright(top, bottom)) << "the tile is not upright: top " << top.name().toStdString()
                                          << ", bottom " << bottom.name().toStdString();
        // A click shows its details, with the upright resolution.
        p->click(c);
        static const QRegularExpression resolution(QStringLiteral("240\\s*[xX×]\\s*360"));
        const QRect r = p->window_rect();
        const QRect details(r.right() - 320, r.top() + 70, 320, r.height() - 70);
        QString shown;
        clock.restart();
        do {
            QThread::msleep(500);
            shown = p->read_region(QStringLiteral("j3_16_turned_details"), details);
        } while (!resolution.match(shown).hasMatch() && clock.elapsed() < scaled_ms(20000));
        EXPECT_TRUE(resolution.match(shown).hasMatch()) << "the details show: " << shown.toStdString();
    }
    p->double_click(tile_picture(*turned_hit).center());
    const auto turned_viewer = p->window_named(turned);
    EXPECT_TRUE(turned_viewer) << "the viewer did not open the turned photo";
    if (turned_viewer) {
        QThread::msleep(1000);
        const QRect v = turned_viewer->second;
        const QImage shot = p->screenshot(QStringLiteral("j3_17_turned_viewer"));
        const QColor top = mean_colour(shot, QRect(v.center().x() - 15, v.top() + v.height() * 3 / 10, 30, 20));
        const QColor bottom = mean_colour(shot, QRect(v.center().x() - 15, v.top() + v.height() * 7 / 10, 30, 20));
        EXPECT_TRUE(upright(top, bottom)) << "the viewer does not show it upright: top " << top.name().toStdString()
                                          << ", bottom " << bottom.name().toStdString();
        EXPECT_TRUE(close_and_wait(*p, turned_viewer->first, turned)) << "the viewer did not close";
    }

    // A hit whose file does not decode (a JPEG cut off after its header, one
    // cut right after its scan header) opens no window, and the window says
    // so with the words of its row. The bar stands five seconds:
    // screenshots of the window's top first, read afterwards.
    const struct {
        QString file;
        QString words;
        QString shot;
    } not_decoding[] = {{lib.broken.at(0), QStringLiteral("cut off"), QStringLiteral("j3_18")},
                        {lib.scan_header_only, QStringLiteral("header only"), QStringLiteral("j3_19")}};
    for (const auto& broken : not_decoding) {
        const QString cut = name_of(broken.file);
        EXPECT_TRUE(search_for(*p, broken.words, broken.shot + QStringLiteral("_mode")));
        const auto cut_hit =
            wait_for_first_hit(*p, cut, broken.shot + QStringLiteral("_broken_hit"), names + QStringList{cut});
        if (!cut_hit) {
            ADD_FAILURE() << "searching the name \"" << broken.words.toStdString() << "\" does not show "
                          << cut.toStdString();
            continue;
        }
        p->double_click(tile_picture(*cut_hit).center());
        const QRect w = p->window_rect();
        const QRect top(w.left(), w.top(), w.width(), 160);
        std::vector<QImage> shots;
        clock.restart();
        while (clock.elapsed() < scaled_ms(3000)) {
            shots.push_back(p->screenshot(broken.shot + QStringLiteral("_broken_told")));
            QThread::msleep(200);
        }
        EXPECT_TRUE(std::any_of(shots.begin(), shots.end(), [&](const QImage& s) {
            return p->read_region_of(s, top).remove(QLatin1Char(' ')).contains(QStringLiteral("图片加载失败或格式不正确"));
        })) << "nothing in the window says " << cut.toStdString() << " does not open";
        EXPECT_FALSE(p->window_named(cut, 1000)) << "a window opened for " << cut.toStdString();
    }
    close_program(*p);
}

} // namespace acceptance
