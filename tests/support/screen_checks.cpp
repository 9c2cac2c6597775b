/*
 * Saves pictures of widgets and judges them in two ways: by the lightness of their pixels, and by
 * the geometry of the live widgets. The pixel checks work on a QImage alone, such as the one
 * save_shot returns, while texts_fit and shown_apart ask the widgets themselves. The checks return
 * an AssertionResult that says what is wrong, and the two widget checks gather all their findings
 * before they answer, so one run shows the whole list.
 */
#include "screen_checks.h"

#include <QAbstractButton>
#include <QColor>
#include <QDir>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace screen {

namespace {

QString describe(const QWidget& w)
{
    QString name = QString::fromUtf8(w.metaObject()->className());
    if (!w.objectName().isEmpty())
        name += QLatin1Char(' ') + w.objectName();
    return name;
}

std::string text_of(const QString& text)
{
    // Line breaks and runs of spaces become single spaces, so a long or multi-line text takes one
    // short line in the failure message.
    QString shown = text.simplified();
    if (shown.size() > 40)
        shown = shown.left(40) + QStringLiteral("…");
    return shown.toStdString();
}

// Why `label`'s text does not fit it, or nothing.
QString label_clipped(const QLabel& label)
{
    if (label.text().isEmpty())
        return {};
    const QSize size = label.size();
    if (label.wordWrap()) {
        // A wrapping label can trade width for height, so its width is taken as given and only the
        // height that follows from it is compared.
        const int needed = label.heightForWidth(size.width());
        if (needed > size.height())
            return QStringLiteral("needs %1 px of height at its width, has %2").arg(needed).arg(size.height());
        return {};
    }
    const QSize hint = label.sizeHint();
    if (hint.width() > size.width() || hint.height() > size.height())
        return QStringLiteral("needs %1x%2, has %3x%4")
            .arg(hint.width())
            .arg(hint.height())
            .arg(size.width())
            .arg(size.height());
    return {};
}

QString button_clipped(const QAbstractButton& button)
{
    QString text = button.text();
    // A single & marks a shortcut and is not drawn, while && draws one &. The pair is parked as
    // \x01 while the single ones are removed: "Save && &Quit" is measured as "Save & Quit".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QLatin1Char('\x01'), QLatin1Char('&'));
    if (text.isEmpty())
        return {};
    const QFontMetrics metrics = button.fontMetrics();
    // Only text and icon are added up, without the style's padding or the gap between them. A 60
    // px text with a 16 px icon needs 76 px and is reported on a 70 px button.
    int needed = metrics.horizontalAdvance(text);
    if (!button.icon().isNull())
        needed += button.iconSize().width();
    if (needed > button.width())
        return QStringLiteral("needs %1 px of width, has %2").arg(needed).arg(button.width());
    if (metrics.height() > button.height())
        return QStringLiteral("needs %1 px of height, has %2").arg(metrics.height()).arg(button.height());
    return {};
}

}  // namespace

QString artifacts_dir()
{
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    return dir;
}

void save_picture(const QImage& picture, const QString& name)
{
    const QString path = artifacts_dir() + QLatin1Char('/') + name + QStringLiteral(".png");
    // EXPECT lets the test go on after a failed save. A directory that could not be made shows up
    // here as well, since artifacts_dir() does not report it.
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

QImage save_shot(QWidget& widget, const QString& name)
{
    const QImage picture = widget.grab().toImage();
    save_picture(picture, name);
    return picture;
}

int mean_lightness(const QImage& picture, const QRect& region, int step)
{
    // An empty region stands for the whole picture, but one that lies wholly outside it leaves an
    // empty area: nothing is sampled and the result is -1, which has_background reports.
    const QRect area = (region.isEmpty() ? picture.rect() : region).intersected(picture.rect());
    qint64 sum = 0, n = 0;
    // bottom() and right() are the last pixels inside the area, hence <=. A 10x10 area at step 2
    // gives 5 * 5 = 25 samples.
    for (int y = area.top(); y <= area.bottom(); y += step)
        for (int x = area.left(); x <= area.right(); x += step, ++n)
            sum += QColor(picture.pixel(x, y)).lightness();
    return n ? int(sum / n) : -1;
}

testing::AssertionResult has_background(const QImage& picture, bool dark, const QRect& region)
{
    const int lightness = mean_lightness(picture, region);
    if (lightness < 0)
        return testing::AssertionFailure() << "the region lies outside the picture";
    // The values from 90 to 165 pass neither as dark nor as light.
    if (dark ? lightness < 90 : lightness > 165)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "mean lightness " << lightness << " where a " << (dark ? "dark" : "light")
                                       << " ground belongs";
}

testing::AssertionResult has_detail(const QImage& picture, const QRect& region)
{
    const QRect area = (region.isEmpty() ? picture.rect() : region).intersected(picture.rect());
    // This also keeps n above zero for the divisions below.
    if (area.isEmpty())
        return testing::AssertionFailure() << "the region lies outside the picture";
    qint64 sum = 0, squares = 0, n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x, ++n) {
            const int l = QColor(picture.pixel(x, y)).lightness();
            sum += l;
            squares += qint64(l) * l;
        }
    const double mean = double(sum) / double(n);
    // Rounding can push the variance of a flat region just below zero, where the root would not be
    // a number. Half the pixels at 100 and half at 130 give a mean of 115, a variance of 13450 -
    // 13225 = 225 and a deviation of 15, which passes.
    const double deviation = std::sqrt(std::max(0.0, double(squares) / double(n) - mean * mean));
    if (deviation >= 12)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the region is flat (lightness deviation " << deviation << ", mean " << mean
                                       << ")";
}

QRect area_in(const QWidget& widget, const QWidget& top)
{
    // mapTo needs `top` to be an ancestor of `widget`.
    return QRect(widget.mapTo(&top, QPoint(0, 0)), widget.size());
}

testing::AssertionResult texts_fit(const QWidget& root)
{
    QStringList clipped;
    QList<const QWidget*> widgets{&root};
    for (const QWidget* child : root.findChildren<QWidget*>())
        widgets.append(child);
    for (const QWidget* w : widgets) {
        // isVisibleTo asks whether the child would show if `root` did, so children on a hidden
        // page are passed over, but those of a `root` not yet shown are still checked.
        if (!w->isVisibleTo(&root) && w != &root)
            continue;
        if (w == &root && !w->isVisible())
            continue;
        QString why;
        QString text;
        // Widgets of other kinds leave `why` empty and so are never reported.
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            why = label_clipped(*label);
            text = label->text();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
            why = button_clipped(*button);
            text = button->text();
        }
        if (!why.isEmpty())
            clipped.append(describe(*w) + QStringLiteral(" \"") + QString::fromStdString(text_of(text)) +
                           QStringLiteral("\": ") + why);
    }
    if (clipped.isEmpty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "clipped texts:\n  " << clipped.join(QStringLiteral("\n  ")).toStdString();
}

testing::AssertionResult shown_apart(const QWidget& top, const QList<const QWidget*>& widgets)
{
    QStringList faults;
    QList<QRect> areas;
    for (const QWidget* w : widgets) {
        if (!w) {
            faults.append(QStringLiteral("a widget is missing"));
            // The empty rectangle keeps areas and widgets in step, as the overlap check uses one
            // index for both.
            areas.append(QRect());
            continue;
        }
        const QRect area = area_in(*w, top);
        areas.append(area);
        if (!w->isVisible())
            faults.append(describe(*w) + QStringLiteral(" is hidden"));
        else if (area.isEmpty())
            faults.append(describe(*w) + QStringLiteral(" has no size"));
        else if (!top.rect().contains(area))
            faults.append(describe(*w) + QStringLiteral(" reaches outside the window"));
    }
    // Each pair is compared once. Widgets that only touch do not overlap: one covering x 0 to 9
    // and one starting at x 10 pass.
    for (int i = 0; i < widgets.size(); ++i)
        for (int j = i + 1; j < widgets.size(); ++j)
            if (widgets[i] && widgets[j] && areas[i].intersects(areas[j]))
                faults.append(describe(*widgets[i]) + QStringLiteral(" overlaps ") + describe(*widgets[j]));
    if (faults.isEmpty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << faults.join(QStringLiteral("; ")).toStdString();
}

}  // namespace screen
