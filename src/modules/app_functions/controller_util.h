#pragma once
// Small helpers shared by the controller's files: the kit's bars and boxes
// with the placements the controller uses, guarded handler calls and the
// texts of outside values.

#include "fluent/info_bar.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_manager.h"  // Json

#include <QString>
#include <QVariant>

#include <exception>
#include <functional>

class MainWindow;
class QWidget;

namespace controller {

// Bar options over the main window.
InfoBarOptions bar_options(QWidget* parent, InfoBarPosition position, int duration, bool closable = true,
                           Qt::Orientation orient = Qt::Horizontal);

InfoBar* success_bar(MainWindow& window, const QString& title, const QString& content, InfoBarPosition position,
                     int duration, bool closable = true);
InfoBar* error_bar(MainWindow& window, const QString& title, const QString& content, InfoBarPosition position,
                   int duration, bool closable = true);

// The kit's non-blocking message box over the main window.
void message_box(MainWindow& window, const QString& title, const QString& content);

// A tooltip that shows `text` literally, whatever it holds ('<' is legal in
// a file name).
QString tooltip_text(const QString& text);

// Runs `body`; an error is logged as `prefix` + its text and goes no further.
// Handlers connected to signals run through this, so no exception reaches
// the event loop.
void guarded(const QString& prefix, const std::function<void()>& body);

QString error_text(const std::exception& e);

// A member of a JSON object as text (numbers in decimal, null and missing
// as the empty text).
QString json_text(const Json& object, const char* key);
QString json_value_text(const Json& value);

// A QVariant (as signals carry it) as JSON, and back.
Json variant_to_json_value(const QVariant& value);
QVariant json_to_variant(const Json& value);

// Modification time of a file or folder as "%Y-%m-%d %H:%M:%S" (local time),
// the empty text when it cannot be read.
QString update_time_text(const QString& path);

// The last component of a path without its final extension (folder names
// keep every dot: "Photos.2020" stays whole when `is_folder`).
QString display_name(const QString& path, bool is_folder = false);

// Where a window of `size` stands centred on `over`, moved (when it must)
// to lie inside `area` (its left and top edges win when it is larger); an
// invalid `area` leaves it centred.
QPoint centred_within(const QRect& over, const QSize& size, const QRect& area);

} // namespace controller
