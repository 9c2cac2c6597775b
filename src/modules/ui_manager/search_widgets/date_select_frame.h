#pragma once
// The filter bar above a result grid, built into a host frame of the main
// window: back, search scope, top-k and threshold, colour search, date range,
// a stretch and export-all. On the library page (is_search_page false) the
// back, top-k and export buttons stay hidden. The bar relays its controls'
// choices as its own signals, so that its owner connects to one object.

#include <QFrame>
#include <QPointer>
#include <QVariantMap>

class AddDateButton;
class CategoryButtonSub;
class QHBoxLayout;
class SearchParamButton;
class TransparentDropDownPushButton;
class TransparentPushButton;

class DateSelectFrame : public QFrame
{
    Q_OBJECT
public:
    // `datetime_frame` must come without a layout: the bar installs its row
    // there, and the frame owns the bar and every control of the row.
    explicit DateSelectFrame(QFrame* datetime_frame, bool is_search_page = false, QWidget* parent = nullptr);

    // Opens the colour dialog at white; a confirmed colour is emitted as
    // color_signal("#rrggbb"), a cancelled dialog emits nothing.
    void showColorDialog();
    void send_color_signal(const QColor& color);

    QPointer<QFrame> datetime_frame;
    bool is_search_page = false;
    QHBoxLayout* layout = nullptr;
    TransparentPushButton* back_btn = nullptr;
    AddDateButton* add_date_button = nullptr;
    CategoryButtonSub* category_button_sub = nullptr;
    SearchParamButton* search_param_button = nullptr;
    TransparentDropDownPushButton* search_color_button = nullptr;
    TransparentDropDownPushButton* export_all_btn = nullptr;

signals:
    void select_day(const QString& start, const QString& end);
    // Declared for the owner's connections; the bar never emits them.
    void select_folder(const QString& folder_path);
    void search_param(int value);
    void main_body_select_value(const QVariantMap& value);
    void back();
    void all();
    void color_signal(const QString& color);
};
