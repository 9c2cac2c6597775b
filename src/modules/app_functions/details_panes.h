#pragma once
// The widgets of the two details panes (results page, library page).

#include "modules/app_functions/app_functions.h"
#include "modules/folder_scanner/folder_image_message.h"

#include <functional>

class CustomFrame;
class QFrame;
class QLabel;

namespace details_panes {

struct Pane {
    QFrame* frame = nullptr;   // null when the window has no form
    QLabel* picture = nullptr;
    QLabel* name = nullptr;
    QLabel* caption = nullptr;
    CustomFrame* panel = nullptr;  // null when its builder failed
};

Pane pane(MainWindow& window, AppFunctions::DetailsView view);

// The name label's text and tooltip, both literal.
void set_name(const Pane& pane, const QString& name);

// The path (a folder or a file) the pane describes or is about to describe;
// empty when it describes nothing.
QString subject(const Pane& pane);
void set_subject(const Pane& pane, const QString& path);

// Empties the pane: no picture, name, caption, rows or colours.
void clear(MainWindow& window, AppFunctions::DetailsView view);

// Empties the pane and drops the click still being read for it; the bottom
// bar's path goes too when it is the pane's file.
void forget(MainWindow& window, AppFunctions::DetailsView view);

inline RowItem item(const QString& type, const QString& content, std::function<void()> callback = {})
{
    RowItem r;
    r.type = type;
    r.content = content;
    r.callback = std::move(callback);
    return r;
}

} // namespace details_panes
