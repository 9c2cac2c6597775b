#include "search_steps.h"

#include "time_scale.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

namespace acceptance {

namespace {

QString squeezed(const QString& text)
{
    return QString(text).remove(QLatin1Char(' '));
}

// The title bar of the window: the search row lives there.
QRect title_bar(const QRect& window)
{
    return QRect(window.left(), window.top(), window.width(), 70);
}

} // namespace

double bar_share(const QImage& shot, int y, int from_x, int to_x)
{
    if (shot.isNull() || y < 0 || y >= shot.height() || to_x <= from_x)
        return -1;
    from_x = std::clamp(from_x, 0, shot.width() - 1);
    to_x = std::clamp(to_x, 0, shot.width() - 1);
    // The filled part is the theme's violet; the rest of the bar, its
    // spacing and the ground are greys.
    int longest = 0, run = 0;
    for (int x = from_x; x <= to_x; ++x) {
        const QColor c = QColor::fromRgb(shot.pixel(x, y));
        const bool violet = c.hsvHue() >= 245 && c.hsvHue() <= 300 && c.hsvSaturation() > 90 && c.value() > 140;
        run = violet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return double(longest) / double(to_x - from_x + 1);
}

int summary_bar_fill(const QImage& shot, const QRect& summary, const QRect& column)
{
    int fill = 0;
    for (int y = summary.bottom() + 1; y <= summary.bottom() + 30; ++y)
        fill = std::max(fill, int(std::lround(std::max(0.0, bar_share(shot, y, column.left(), column.right())) *
                                              (column.width()))));
    return fill;
}

QColor mean_colour(const QImage& shot, const QRect& region)
{
    const QRect r = region.intersected(shot.rect());
    if (r.isEmpty())
        return {};
    qint64 red = 0, green = 0, blue = 0, n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = shot.pixel(x, y);
            red += qRed(c);
            green += qGreen(c);
            blue += qBlue(c);
            ++n;
        }
    return QColor(int(red / n), int(green / n), int(blue / n));
}

QString read_cell(const QImage& shot, const QRect& cell)
{
    const QRect r = cell.intersected(shot.rect());
    if (r.isEmpty())
        return {};
    // The text detector finds nothing in a thin strip: the cell goes into
    // the middle of a larger picture of its corner's colour.
    QImage ground(std::max(320, r.width() + 40), std::max(320, r.height() + 40), QImage::Format_RGB32);
    ground.fill(shot.pixel(r.topLeft()));
    QPainter painter(&ground);
    painter.drawImage(QPoint((ground.width() - r.width()) / 2, (ground.height() - r.height()) / 2), shot.copy(r));
    painter.end();
    QStringList texts;
    for (const ScreenLine& l : read_screen(ground))
        if (!texts.contains(squeezed(l.text)))
            texts << squeezed(l.text);
    return texts.join(QLatin1Char(' '));
}

namespace {

// The bar's filled share on the rows about `y`: the bar moves up while a
// video's own bar shows under it, and back to the label's middle after.
double bar_share_near(const QImage& shot, int y, int from_x, int to_x)
{
    double best = -1;
    for (int row = y - 12; row <= y + 12; ++row)
        best = std::max(best, bar_share(shot, row, from_x, to_x));
    return best;
}

} // namespace

ScanStripWatch watch_scan_strip(ProgramSession& p, const QString& shot, const std::function<bool()>& finished,
                                int timeout_ms)
{
    ScanStripWatch watch;
    static const QRegularExpression count(QStringLiteral("(\\d+)/(\\d+)"));
    static const QRegularExpression done_text(QStringLiteral("扫描完成[:：]成功(\\d+)[,，]失败(\\d+)"));
    const QRect window = p.window_rect();
    const QRect strip(window.left(), window.bottom() - 60, window.width(), 60);
    // Where the bar stands (found with the label). The strip stays only a few
    // seconds at its end, and a reading of the text takes seconds on a loaded
    // machine: the bar is measured on plain screenshots, and the label of one
    // that shows the bar (nearly) full is read from that screenshot, however
    // long after it was taken.
    int bar_y = -1, bar_from = 0, bar_to = 0;
    const auto read_label = [&](const QImage& image) {
        std::vector<ScreenLine> lines;
        ProgramSession::read_region_of(image, strip, &lines);
        const ScreenLine* label = nullptr;
        QRegularExpressionMatch ended;
        // The bottom bar under the strip says the end too ("<folder>
        // 扫描完成：…"): the strip's own label is the upper one.
        for (const ScreenLine& l : lines) {
            if (label && l.box.top() >= label->box.top())
                continue;
            const QString text = squeezed(l.text);
            if (text.contains(QStringLiteral("AI识别中"))) {
                label = &l;
                ended = {};
            } else if (const QRegularExpressionMatch m = done_text.match(text); m.hasMatch()) {
                label = &l;
                ended = m;
            }
        }
        if (!label)
            return false;
        if (ended.hasMatch()) {
            // The job's end, told with its stored and failed files: every
            // file of the job is one or the other.
            if (watch.total > 0)
                watch.done = ended.captured(1).toInt() + ended.captured(2).toInt();
        } else {
            watch.label_seen = true;
            const QRegularExpressionMatch m = count.match(squeezed(label->text));
            if (m.hasMatch()) {
                watch.done = m.captured(1).toInt();
                watch.total = m.captured(2).toInt();
            }
        }
        // The bar stands between the job's title and the label.
        bar_y = label->box.center().y();
        bar_from = strip.left() + 40;
        for (const ScreenLine& l : lines)
            if (&l != label && l.box.right() < label->box.left() &&
                std::abs(l.box.center().y() - label->box.center().y()) < 12)
                bar_from = std::max(bar_from, l.box.right() + 1);
        bar_to = label->box.left() - 1;
        watch.bar_share = bar_share_near(image, bar_y, bar_from, bar_to);
        return true;
    };
    // The screenshots that showed the bar (nearly) full, each different from
    // the one before; the last ones show the end.
    std::deque<QImage> full;
    QElapsedTimer clock, since_finished;
    clock.start();
    while (clock.elapsed() < scaled_ms(timeout_ms)) {
        const QImage image = p.screenshot(shot);
        if (bar_y < 0) {
            if (read_label(image) && watch.bar_share >= 0.75)
                full.push_back(image);
        } else if (bar_share_near(image, bar_y, bar_from, bar_to) >= 0.75 &&
                   (full.empty() || full.back().copy(strip) != image.copy(strip))) {
            // (Not 0.9: the label at the end may be wider, its bar shorter.)
            full.push_back(image);
            if (full.size() > 40)
                full.pop_front();
        }
        // The job has ended: the strip shows its end for a few seconds more
        // at most.
        if (finished() && !since_finished.isValid())
            since_finished.start();
        if (since_finished.isValid() && since_finished.elapsed() > scaled_ms(8000))
            break;
        QThread::msleep(100);
    }
    // The latest first; the watch tells the latest reading when none is the
    // end.
    std::optional<ScanStripWatch> latest;
    for (auto it = full.rbegin(); it != full.rend(); ++it) {
        const ScanStripWatch before = watch;
        if (!read_label(*it))
            continue;
        if (watch.total > 0 && watch.done == watch.total && watch.bar_share >= 0.9) {
            watch.reached_end = true;
            it->save(p.screenshot_path(shot + QStringLiteral("_end")));
            return watch;
        }
        if (!latest) {
            latest = watch;
            it->save(p.screenshot_path(shot + QStringLiteral("_latest")));
        }
        const bool seen = watch.label_seen;
        watch = before;
        watch.label_seen = seen;
    }
    if (latest)
        watch = *latest;
    return watch;
}

bool choose_search_mode(ProgramSession& p, const QString& entry, const QString& shot)
{
    static const QStringList buttons = {QStringLiteral("描述搜图"), QStringLiteral("文字搜图"),
                                        QStringLiteral("文件名搜图")};
    const QRect bar = title_bar(p.window_rect());
    std::vector<ScreenLine> lines;
    p.read_region(shot, bar, &lines);
    const ScreenLine* button = nullptr;
    for (const ScreenLine& l : lines)
        if (buttons.contains(squeezed(l.text)))
            button = &l;
    if (!button)
        return false;
    const QPoint at = button->box.center();
    p.click(at);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled_ms(15000)) {
        std::vector<ScreenLine> menu;
        p.read_region(shot + QStringLiteral("_menu"), QRect(bar.left(), bar.top(), bar.width(), 400), &menu);
        for (const ScreenLine& l : menu)
            if (squeezed(l.text) == entry && l.box.top() > at.y() + 8) {
                p.click(l.box.center());
                return true;
            }
        QThread::msleep(300);
    }
    return false;
}

bool search_for(ProgramSession& p, const QString& text, const QString& shot)
{
    const QRect bar = title_bar(p.window_rect());
    std::vector<ScreenLine> lines;
    p.read_region(shot, bar, &lines);
    for (const ScreenLine& l : lines)
        if (squeezed(l.text) == QStringLiteral("搜索")) {
            // The box stretches left of its search button.
            p.click(QPoint(l.box.left() - 150, l.box.center().y()));
            p.key(QStringLiteral("ctrl+a"));
            p.type(text);
            p.key(QStringLiteral("Return"));
            return true;
        }
    return false;
}

namespace {

// The result grid on the screen. Right of it, the details pane (200 px and
// its margin) names the selected picture: that label is not a tile.
QRect grid_of(const QRect& window)
{
    return QRect(window.left(), window.top() + 110, window.width() - 220, window.height() - 170);
}

// The tile labels among read `lines` that lie in `grid` and name one of
// `names`, in the grid's order.
std::vector<ScreenLine> tiles_among(const std::vector<ScreenLine>& lines, const QRect& grid, const QStringList& names)
{
    // A tile's label is its file's name without the extension (a text
    // inside a tile's picture is not a label).
    std::vector<ScreenLine> tiles;
    for (const ScreenLine& l : lines) {
        if (!grid.contains(l.box.center()))
            continue;
        const QString text = squeezed(l.text);
        for (const QString& name : names)
            if (text.compare(squeezed(QFileInfo(name).completeBaseName()), Qt::CaseInsensitive) == 0) {
                tiles.push_back(l);
                break;
            }
    }
    // The same label is read twice (as shot and inverted): one of each.
    std::vector<ScreenLine> unique;
    for (const ScreenLine& t : tiles)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const ScreenLine& u) { return (u.box.center() - t.box.center()).manhattanLength() < 12; }))
            unique.push_back(t);
    std::sort(unique.begin(), unique.end(), [](const ScreenLine& a, const ScreenLine& b) {
        if (std::abs(a.box.center().y() - b.box.center().y()) > 15)
            return a.box.center().y() < b.box.center().y();
        return a.box.center().x() < b.box.center().x();
    });
    return unique;
}

} // namespace

std::vector<ScreenLine> grid_tiles(ProgramSession& p, const QString& shot, const QStringList& names)
{
    const QRect grid = grid_of(p.window_rect());
    std::vector<ScreenLine> lines;
    p.read_region(shot, grid, &lines);
    return tiles_among(lines, grid, names);
}

ResultsPage read_results_page(ProgramSession& p, const QString& shot, const QStringList& names)
{
    static const QRegularExpression counted(QStringLiteral("(\\d+)张图片"));
    const QRect window = p.window_rect();
    std::vector<ScreenLine> lines;
    ResultsPage page;
    const QRegularExpressionMatch m = counted.match(p.read_window(shot, &lines).remove(QLatin1Char(' ')));
    page.counted = m.hasMatch() ? m.captured(1).toInt() : 0;
    page.note = std::any_of(lines.begin(), lines.end(),
                            [](const ScreenLine& l) { return squeezed(l.text) == QStringLiteral("成功"); });
    page.tiles = tiles_among(lines, grid_of(window), names);
    return page;
}

std::optional<ScreenLine> wait_for_first_hit(ProgramSession& p, const QString& name, const QString& shot,
                                             const QStringList& all_names, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    do {
        const std::vector<ScreenLine> tiles = grid_tiles(p, shot, all_names);
        if (!tiles.empty() &&
            squeezed(tiles.front().text).compare(squeezed(QFileInfo(name).completeBaseName()), Qt::CaseInsensitive) == 0)
            return tiles.front();
        QThread::msleep(300);
    } while (clock.elapsed() < scaled_ms(timeout_ms));
    return std::nullopt;
}

QRect tile_picture(const ScreenLine& label)
{
    // The tile's picture stands centred some 90 px above its label.
    const QPoint c(label.box.center().x(), label.box.center().y() - 95);
    return QRect(c.x() - 30, c.y() - 20, 60, 40);
}

bool click_export_all(ProgramSession& p, const QString& shot)
{
    const QRect window = p.window_rect();
    // The filter bar: under the title bar, above the grid.
    const QRect bar(window.left(), window.top() + 60, window.width(), 44);
    std::vector<ScreenLine> lines;
    p.read_region(shot, bar, &lines);
    std::optional<QPoint> at;
    int row_y = bar.center().y();
    for (const ScreenLine& l : lines) {
        const QString text = squeezed(l.text);
        if (text.contains(QStringLiteral("导出")))
            at = l.box.center();
        else if (text.contains(QStringLiteral("颜色搜索")) || text.contains(QStringLiteral("返回")))
            row_y = l.box.center().y();
    }
    if (!at) {
        // The bar's right-most light pixels (the button's arrow) along the
        // row; the button's word stands left of its arrow.
        const QImage& shot_image = p.last_screenshot();
        for (int x = window.right() - 12; x > window.center().x() && !at; --x)
            for (int y = row_y - 8; y <= row_y + 8; ++y) {
                const QColor c = QColor::fromRgb(shot_image.pixel(x, y));
                if (std::min({c.red(), c.green(), c.blue()}) > 140) {
                    at = QPoint(x - 40, row_y);
                    break;
                }
            }
    }
    if (!at)
        return false;
    p.click(*at);
    return p.window_named(QStringLiteral("选择文件夹"), 15000).has_value();
}

void choose_in_file_dialog(ProgramSession& p, const QString& path)
{
    p.key(QStringLiteral("ctrl+a"));
    p.type(path);
    p.key(QStringLiteral("Return"));
}

// ---- The other program.

Peer::Peer(const QString& display) : display_(display) {}

Peer::~Peer()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
}

bool Peer::start(const QString& mode, const QString& file)
{
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("DISPLAY"), display_);
    process_->setProcessEnvironment(env);
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->start(QStringLiteral(ORIVENTA_ACCEPTANCE_PEER), {mode, file});
    if (!process_->waitForStarted(10000))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled_ms(30000) && process_->state() == QProcess::Running) {
        process_->waitForReadyRead(200);
        out_ += process_->readAllStandardOutput();
        const qsizetype at = out_.indexOf("ready");
        if (at >= 0 && out_.indexOf('\n', at) > at) {
            const QList<QByteArray> words = out_.mid(at, out_.indexOf('\n', at) - at).split(' ');
            if (words.size() == 5)
                window_ = QRect(words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt());
            return true;
        }
    }
    return false;
}

QByteArray Peer::output()
{
    if (process_) {
        process_->waitForReadyRead(0);
        out_ += process_->readAllStandardOutput();
    }
    return out_;
}

qint64 Peer::pid() const
{
    return process_ ? process_->processId() : 0;
}

} // namespace acceptance
