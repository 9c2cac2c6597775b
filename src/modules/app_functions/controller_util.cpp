/*
 * Builds the bars, boxes and texts that the controller's handlers show, and turns outside values
 * into display text. Both coloured bars take their options from bar_options, so placement and
 * parent are set in one place. Handler bodies pass through guarded, which sends whatever they
 * throw to the shared logger. JSON members go from json_text to json_value_text, which picks the
 * text form by the value's type.
 */
#include "modules/app_functions/controller_util.h"

#include "app/main_window.h"
#include "fluent/message_box.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/settings/json_util.h"

#include <QFileInfo>

#include <algorithm>

namespace controller {

InfoBarOptions bar_options(QWidget* parent, InfoBarPosition position, int duration, bool closable,
                           Qt::Orientation orient)
{
    InfoBarOptions options;
    options.orient = orient;
    options.isClosable = closable;
    options.duration = duration;
    options.position = position;
    options.parent = parent;
    return options;
}

InfoBar* success_bar(MainWindow& window, const QString& title, const QString& content, InfoBarPosition position,
                     int duration, bool closable)
{
    return InfoBar::success(title, content, bar_options(&window, position, duration, closable));
}

InfoBar* error_bar(MainWindow& window, const QString& title, const QString& content, InfoBarPosition position,
                   int duration, bool closable)
{
    return InfoBar::error(title, content, bar_options(&window, position, duration, closable));
}

void message_box(MainWindow& window, const QString& title, const QString& content)
{
    // Shows itself over the window and deletes itself when answered.
    new MessageBoxInfo(title, content, &window);
}

QString tooltip_text(const QString& text)
{
    // Wrapped in tags an empty text would no longer be empty, and Qt shows no tooltip only for an
    // empty one.
    if (text.isEmpty())
        return text;
    // Rich text with the value escaped: shown literally, also when it looks
    // like markup itself.
    return QStringLiteral("<span>") + text.toHtmlEscaped() + QStringLiteral("</span>");
}

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

void guarded(const QString& prefix, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        logger().error(prefix + error_text(e));
    } catch (...) {
        // Reached by thrown objects not derived from std::exception, which carry no text to log.
        logger().error(prefix + QStringLiteral("unknown error"));
    }
}

QString json_value_text(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Whole floats lose their decimals, so 3.0 reads "3". Others get QString's default six
        // significant digits: 0.5 stays "0.5", 1234567.5 becomes "1.23457e+06".
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("1") : QStringLiteral("0");
    if (value.is_null())
        return {};
    // Arrays and objects end here as compact JSON, such as [1,2].
    return QString::fromStdString(value.dump());
}

QString json_text(const Json& object, const char* key)
{
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it == object.end() ? QString() : json_value_text(*it);
}

Json variant_to_json_value(const QVariant& value)
{
    return variant_to_json(value);
}

QVariant json_to_variant(const Json& value)
{
    // The leading :: is essential: without it the name would resolve to this very function and
    // recurse without end.
    return ::json_to_variant(value);
}

QString update_time_text(const QString& path)
{
    return get_update_time(path);
}

QString display_name(const QString& path, bool is_folder)
{
    QString p = path;
    // fileName() is empty for a path that ends in a separator, so "/a/Photos.2020/" is trimmed
    // first. The size test keeps a lone "/", which is then returned as its own name.
    while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    const QString name = QFileInfo(p).fileName();
    if (is_folder || name.isEmpty())
        return name.isEmpty() ? p : name;
    // Only the last dot counts: "a.tar.gz" gives "a.tar".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name made of its extension only (".hidden") keeps it.
    return dot > 0 ? name.left(dot) : name;
}

QPoint centred_within(const QRect& over, const QSize& size, const QRect& area)
{
    QRect r(QPoint(), size);
    r.moveCenter(over.center());
    if (area.isValid()) {
        // QRect::right() is left + width - 1, hence the + 1. In an area from 0 to 1919, a window
        // 400 wide starts at 1520 at most. For one 2000 wide the inner min gives -80 or less, and
        // the outer max, applied last, brings it back to 0.
        r.moveLeft(std::max(area.left(), std::min(r.left(), area.right() + 1 - r.width())));
        r.moveTop(std::max(area.top(), std::min(r.top(), area.bottom() + 1 - r.height())));
    }
    return r.topLeft();
}

} // namespace controller
