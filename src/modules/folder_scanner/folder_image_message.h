#pragma once
// Information panels of the main window (a stack of labels, buttons and rows
// of them in one frame, emptied and refilled per selection) and the summary
// text of a library folder's recognition options and counts.

#include "modules/settings/setting_manager.h"

#include <QFrame>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <vector>

class QBoxLayout;

// One widget of a row: type, content and optional callback, tooltip, name.
struct RowItem {
    QString type;
    QString content;
    std::function<void()> callback;
    std::optional<QString> tooltip;
    QString name;
    std::vector<RowItem> items; // content of a nested "hframe"
};

class CustomFrame {
public:
    explicit CustomFrame(QFrame* frame = nullptr);

    // "label", "button", "underline_button" or "vspace"; other types make nothing.
    void add_widget(const QString& type, const QString& content = {}, QBoxLayout* layout = nullptr,
                    const std::function<void()>& callback = {}, const std::optional<QString>& tooltip = {},
                    const QString& name = {});
    // An "hframe" row of the given items.
    void add_row(const std::vector<RowItem>& items, QBoxLayout* layout = nullptr);

    void update_label(const QString& name, const QString& text);
    void clear_widgets();
    QFrame* get_frame() const { return frame; }

    QFrame* frame;
    QVBoxLayout* layout;
    // Guarded: a widget deleted with the panel's content reads as null.
    QMap<QString, QPointer<QWidget>> widgets;

    static const QString kButtonStyle;
    static const QString kUnderlineButtonStyle;

private:
    void add_item(const RowItem& item, QBoxLayout* layout);
};

QString generate_selection_text(const Json& category_map);

struct FolderInfoSummary {
    QString text;
    Json image_total;
    Json pending_image;
    Json inventory_image;
    Json indexed_image;
    Json exception_image;
};
// Six empty texts when the folder map lacks the folder or its record. The
// pending count is the stored total less the files stored (analysed or
// failed), none below 0; the record's pending_image only without them.
FolderInfoSummary get_folder_info(const Json& folder_info, const QString& folder_path);
