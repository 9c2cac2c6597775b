/*
 * Drives a desktop program through its window and checks the outcome in three ways: by text
 * recognised in screenshots, by queries on its database and by files on disk. Screen steps share
 * one path: a region is computed from the window's rectangle, read_region turns it into lines with
 * screen boxes, line_with picks one, and its centre is clicked. Waiting steps repeat that read
 * until the text shows or a scaled timeout passes. FileNameSearch alone keeps state between calls,
 * so its searches depend on the window staying where it was.
 */
#include "library_steps.h"
#include "time_scale.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <map>

namespace acceptance {

namespace {

// Removes plain spaces so that blanks put between recognised characters do not spoil a match.
// Patterns and captions compared with the result must hold no spaces themselves.
QString squeezed(const QString& text)
{
    return QString(text).remove(QLatin1Char(' '));
}

// Makes an SQL string literal by doubling inner quotes: O'Neil becomes 'O''Neil'. The queries
// below are built as text, so a path or file name has to pass through here.
QString sql_text(const QString& text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

} // namespace

std::vector<ScreenLine> read_region(ProgramSession& p, const QString& shot, const QRect& region)
{
    const QImage screen = p.screenshot(shot);
    const QRect r = region.intersected(screen.rect());
    // The recognition scales a picture by its shorter side: a thin strip
    // comes out distorted and unreadable. The part read stands at the top
    // left of a canvas of a sounder shape, in its own background colour.
    const QImage part = screen.copy(r);
    // A null screenshot ends here with no lines, which callers cannot tell from a region without
    // text. Going on would read a pixel that does not exist.
    if (part.isNull())
        return {};
    // A 620x70 strip gets a 620x320 canvas, and a 1000x111 bar gets 1000x500.
    QImage canvas(std::max(r.width(), 320), std::max({r.height(), r.width() / 2, 320}), QImage::Format_RGB888);
    canvas.fill(part.pixelColor(0, 0));
    // The painter is a temporary, so it lets go of the canvas before the recognition reads it.
    // Drawing unscaled at the origin means a found box needs only a shift to become a screen
    // position.
    QPainter(&canvas).drawImage(0, 0, part);
    std::vector<ScreenLine> lines = read_screen(canvas);
    // The shift uses the clipped r, not region: a region starting at x = -20 is copied from x = 0,
    // and its own corner would put clicks 20 pixels too far left.
    for (ScreenLine& l : lines)
        l.box.translate(r.topLeft());
    return lines;
}

std::optional<QRect> line_with(const std::vector<ScreenLine>& lines, const QString& text)
{
    const QString wanted = squeezed(text);
    // A line matches when it merely contains the text, and the box returned spans that whole line,
    // so a click on its centre may land beside the wanted words if the line holds more.
    for (const ScreenLine& l : lines)
        if (squeezed(l.text).contains(wanted, Qt::CaseInsensitive))
            return l.box;
    return std::nullopt;
}

std::optional<QRect> wait_region_text(ProgramSession& p, const QString& text, const QString& shot, const QRect& region,
                                      int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    // The region is read at least once, even with a timeout of 0. The clock is checked after the
    // read and the pause, so a slow read can carry the call past the limit.
    do {
        if (const auto box = line_with(read_region(p, shot, region), text))
            return box;
        QThread::msleep(250);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return std::nullopt;
}

bool region_shows(ProgramSession& p, const QString& text, const QString& shot, const QRect& region)
{
    return line_with(read_region(p, shot, region), text).has_value();
}

void right_click(ProgramSession& p, const QString& display, QPoint at)
{
    // The whole gesture is one xdotool command chain: the pointer stops 4 pixels left and 3 above,
    // moves onto the point so that the window sees motion, and the button is held for 80 ms.
    run_tool(QStringLiteral("xdotool"),
             {QStringLiteral("mousemove"), QString::number(at.x() - 4), QString::number(at.y() - 3),
              QStringLiteral("sleep"), QStringLiteral("0.1"), QStringLiteral("mousemove"), QString::number(at.x()),
              QString::number(at.y()), QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("mousedown"),
              QStringLiteral("3"), QStringLiteral("sleep"), QStringLiteral("0.08"), QStringLiteral("mouseup"),
              QStringLiteral("3")},
             10000, display);
    QThread::msleep(400);
    p.running(); // keeps the session's record of the program's processes current
}

QRect window_titled(const ProgramSession& p, const QString& display, const QString& title)
{
    // The title goes into a regular expression as it is, so special characters in it act as a
    // pattern. The anchors demand the full title, not a part of it.
    const auto ids = run_tool(QStringLiteral("xdotool"),
                              {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                               QString::number(p.pid()), QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')},
                              10000, display);
    if (!ids || ids->trimmed().isEmpty())
        return {};
    // When several windows match, the first id listed is taken.
    const auto geometry = run_tool(QStringLiteral("xdotool"),
                                   {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                                    QString::fromLatin1(ids->trimmed().split('\n').first())},
                                   10000, display);
    if (!geometry)
        return {};
    std::map<QByteArray, int> v;
    // The output has lines such as WIDTH=800. Lines that do not split into exactly two parts, like
    // the empty last one, are passed over; a key that never came reads as 0 below, and a zero size
    // makes the rectangle invalid.
    for (const QByteArray& line : geometry->split('\n')) {
        const QList<QByteArray> kv = line.split('=');
        if (kv.size() == 2)
            v[kv[0]] = kv[1].toInt();
    }
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
}

std::optional<QRect> wizard_window(ProgramSession& p)
{
    const auto wizard = p.window_named(QStringLiteral("图像识别设置"), 20000);
    return wizard ? std::optional<QRect>(wizard->second) : std::nullopt;
}

bool click_wizard_next(ProgramSession& p, const QString& shot, int timeout_ms)
{
    // Read in the wizard's bar alone: a read of the whole screen, with the
    // main window's texts around the wizard, could miss the button.
    const auto wizard = wizard_window(p);
    if (!wizard)
        return false;
    // QRect::bottom() is the last row inside the window, hence 111 rows from bottom - 110. With
    // top 100 and height 600, bottom is 699 and the bar covers rows 589 to 699.
    const QRect bar(wizard->left(), wizard->bottom() - 110, wizard->width(), 111);
    const auto next = wait_region_text(p, QStringLiteral("下一步"), shot, bar, timeout_ms);
    if (!next)
        return false;
    p.click(next->center());
    return true;
}

bool choose_in_folder_menu(ProgramSession& p, const QString& display, const QString& folder, const QString& entry,
                           const QString& shot)
{
    const auto item = wait_region_text(p, folder, shot, tree_region(p.window_rect()));
    if (!item)
        return false;
    right_click(p, display, item->center());
    // The menu opens at the pointer.
    const auto chosen = wait_region_text(p, entry, shot + QStringLiteral("_menu"),
                                         QRect(item->left() - 20, item->top() - 20, 360, 280), 10000);
    if (!chosen)
        return false;
    p.click(chosen->center());
    return true;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds returns at once and a
    // timeout of 0 still gets one test. After the last pause it is tested once more before giving
    // up.
    while (!done()) {
        if (clock.elapsed() >= scaled_ms(timeout_ms))
            return false;
        QThread::msleep(250);
    }
    return true;
}

long long folder_id_of(const QString& path)
{
    // count() hands back the single number a query yields, here the id itself and not a number of
    // rows. Anything not above zero is turned into 0.
    const long long id =
        Suite::get().count(QStringLiteral("SELECT folder_id FROM FolderBase WHERE folder_path = ") + sql_text(path));
    return id > 0 ? id : 0;
}

bool folder_complete(const QString& path)
{
    // A row whose JSON lacks the field gives NULL, which does not equal 1, so it counts as not
    // complete.
    return Suite::get().count(QStringLiteral("SELECT COUNT(*) FROM FolderBase WHERE folder_path = %1 AND "
                                             "json_extract(folder_info, '$.image_storage_complete') = 1")
                                  .arg(sql_text(path))) == 1;
}

long long rows_in_folder(long long folder_id)
{
    return Suite::get().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE folder_id = %1").arg(folder_id));
}

long long rows_named(const QString& file_name)
{
    return Suite::get().count(QStringLiteral("SELECT COUNT(*) FROM FileBase WHERE file_name = ") + sql_text(file_name));
}

FolderTraces traces_of(long long folder_id)
{
    // Both folders come from the installation's settings, and the disk is looked at on each call,
    // so this can be polled while a deletion runs. The journal's name is the index's full name
    // plus ".log".
    const Installation& inst = Suite::get().installation();
    const QString id = QString::number(folder_id);
    const QString index = inst.setting("data_index_folder") + QLatin1Char('/') + id + QStringLiteral(".index");
    FolderTraces t;
    t.thumbnails = QFileInfo(inst.setting("thumbnail_folder") + QLatin1Char('/') + id).isDir();
    t.index = QFileInfo::exists(index);
    t.journal = QFileInfo::exists(index + QStringLiteral(".log"));
    return t;
}

QRect tree_region(const QRect& w)
{
    // For a window at (100, 50) sized 1200x800 this is (100, 110, 280, 740). The page region
    // starts at 270, so the two overlap by 10 pixels and a text near the border can show in both.
    return QRect(w.left(), w.top() + 60, 280, w.height() - 60);
}

QRect search_row_region(const QRect& w)
{
    return QRect(w.left() + 260, w.top(), 620, 70);
}

QRect page_region(const QRect& w)
{
    return QRect(w.left() + 270, w.top() + 60, w.width() - 270, w.height() - 60);
}

SummaryCounts summary_counts(const std::vector<ScreenLine>& lines)
{
    // Up to three non-digits may stand between caption and number, which allows for a colon:
    // "文件总数: 128" is squeezed and gives 128. A number with separators, such as 1,280, does not
    // match and leaves -1.
    static const QRegularExpression files(QStringLiteral("^文件总数\\D{0,3}(\\d+)$"));
    static const QRegularExpression searchable(QStringLiteral("^可搜索文件数\\D{0,3}(\\d+)$"));
    SummaryCounts c;
    for (const ScreenLine& l : lines) {
        const QString t = squeezed(l.text);
        if (const auto m = files.match(t); m.hasMatch())
            c.files = m.captured(1).toInt();
        if (const auto m = searchable.match(t); m.hasMatch())
            c.searchable = m.captured(1).toInt();
    }
    return c;
}

QRect details_region(const QRect& w)
{
    return QRect(w.right() - 250, w.top() + 60, 250, w.height() - 60);
}

// Tries caption and number in one line first, then a caption alone paired with a separate number
// line. The caption is escaped, so it is matched literally.
int details_count(const std::vector<ScreenLine>& lines, const QString& caption)
{
    const QRegularExpression same_line(QStringLiteral("^%1\\D{0,3}(\\d+)$").arg(QRegularExpression::escape(caption)));
    const QRegularExpression alone(QStringLiteral("^%1\\D{0,3}$").arg(QRegularExpression::escape(caption)));
    static const QRegularExpression number(QStringLiteral("^(\\d+)$"));
    for (const ScreenLine& l : lines) {
        const QString t = squeezed(l.text);
        if (const auto m = same_line.match(t); m.hasMatch())
            return m.captured(1).toInt();
        if (!alone.match(t).hasMatch())
            continue;
        // The number must start right of the caption's box with centres less than 12 pixels apart
        // in height. For a caption centred at y 300, a number at 306 is taken and one at 315 is
        // not. The first fit in list order wins, not the nearest.
        for (const ScreenLine& v : lines)
            if (const auto m = number.match(squeezed(v.text));
                m.hasMatch() && v.box.left() > l.box.right() && std::abs(v.box.center().y() - l.box.center().y()) < 12)
                return m.captured(1).toInt();
    }
    return -1;
}

bool write_picture(const QString& path, QSize size, const QColor& colour)
{
    QImage img(size, QImage::Format_RGB888);
    img.fill(colour);
    QPainter p(&img);
    p.setBrush(colour.darker(150));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRect(size.width() / 4, size.height() / 4, size.width() / 2, size.height() / 2));
    // Painting has to end before the image is saved, as the painter still holds it until then.
    p.end();
    QDir().mkpath(QFileInfo(path).path());
    return img.save(path);
}

ChangesFolder prepare_changes_folder(const QString& library_root)
{
    ChangesFolder c;
    c.folder = library_root + QStringLiteral("/changes");
    c.changed = c.folder + QStringLiteral("/keeper.png");
    c.deleted = c.folder + QStringLiteral("/leaver.png");
    // A file already there is left alone, so calling this again does not undo a change made to it.
    // A deleted file, however, is written anew.
    if (!QFileInfo::exists(c.changed))
        write_picture(c.changed, QSize(300, 200), QColor(200, 120, 40));
    if (!QFileInfo::exists(c.deleted))
        write_picture(c.deleted, QSize(300, 200), QColor(60, 140, 90));
    return c;
}

int FileNameSearch::search(const QString& name, const QString& shot)
{
    text_.clear();
    const QRect w = p_.window_rect();
    const QRect row = search_row_region(w);
    // The mode is marked as set only after its entry was clicked, so a search that failed earlier
    // tries the menu again next time.
    if (!mode_set_) {
        // The mode button left of the box opens the menu of search modes.
        const auto button = wait_region_text(p_, QStringLiteral("搜图"), shot + QStringLiteral("_mode"), row, 10000);
        if (!button)
            return -1;
        p_.click(button->center());
        const QRect menu(button->left() - 20, button->bottom(), 320, 300);
        const auto entry = wait_region_text(p_, QStringLiteral("文件名搜图"), shot + QStringLiteral("_menu"), menu, 10000);
        if (!entry)
            return -1;
        p_.click(entry->center());
        mode_set_ = true;
    }
    // The box is found by its placeholder while it is empty.
    if (!box_)
        box_ = wait_region_text(p_, QStringLiteral("请输入该图片的文件名"), shot + QStringLiteral("_box"), row, 10000);
    if (!box_)
        return -1;
    p_.click(box_->center());
    // Selecting everything makes the typed name replace the previous one.
    p_.key(QStringLiteral("ctrl+a"));
    p_.type(name);
    p_.key(QStringLiteral("Return"));
    // The answer: the result page with its count line ("N 张图片"), or a
    // box saying nothing was found.
    static const QRegularExpression count(QStringLiteral("(\\d+)张图片"));
    QElapsedTimer clock;
    clock.start();
    do {
        QThread::msleep(500);
        const std::vector<ScreenLine> lines = read_region(p_, shot, QRect(w.left(), w.top() + 60, w.width(), w.height() - 60));
        text_ = screen_text(lines);
        // Line breaks are removed so that a count split over two lines still matches: "12"
        // followed by "张图片" gives 12. Any count on the screen is taken as the answer, so leave an
        // earlier result page with back() before searching again.
        const QRegularExpressionMatch m = count.match(QString(text_).remove(QLatin1Char('\n')));
        if (m.hasMatch()) {
            // The place of the return button is taken from the same read as the count. An answer
            // of 0 or -1 sets none.
            back_ = line_with(lines, QStringLiteral("返回"));
            return m.captured(1).toInt();
        }
        if (text_.contains(QStringLiteral("没有找到")))
            return 0;
    } while (clock.elapsed() < scaled_ms(20000));
    return -1;
}

void FileNameSearch::back()
{
    if (back_)
        p_.click(back_->center());
    // Forgetting the place makes a second call do nothing, where it would otherwise click whatever
    // stands there now. The click is not waited for.
    back_.reset();
}

} // namespace acceptance
