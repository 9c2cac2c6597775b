#pragma once
// The "图片日期" button of the result filter bar: a menu of seven preset date
// ranges and a custom range picked with two clicks in a small calendar
// window. Each completed choice is sent as select_day(start, end), both texts
// "yyyy-MM-dd HH:mm:ss" in local time; the start "1900-01-01 00:00:00" means
// all dates. The button writes no setting.

#include "fluent/buttons.h"

#include <QDate>
#include <QDateTime>
#include <QPointer>

#include <memory>
#include <utility>

class QCalendarWidget;
class QGridLayout;
class QLineEdit;
class RoundMenu;

class AddDateButton : public TransparentDropDownPushButton
{
    Q_OBJECT
public:
    explicit AddDateButton(QWidget* parent = nullptr);
    ~AddDateButton() override;

    void setup_menu();
    void add_action_to_menu(const QString& text, QMenu* menu);
    // Handler of every menu entry.
    void select_date_range(const QString& text);
    // Emits the preset range of `btn_text` (as of now).
    void btn_clicked(const QString& btn_text);
    // Shows the calendar window, or hides it when it is shown.
    void btn5_clicked();
    void datetime_select_window_create();
    // A click on a day of the calendar.
    void date_selected(const QDate& date);

    // The range of a menu entry at `now`: the end is always today at
    // 23:59:59; a text that names no entry gets the "全部" range.
    static std::pair<QString, QString> preset_range(const QString& text, const QDateTime& now);

    static const QStringList kMenuEntries;
    static const QString kAllDatesStart;
    static const QString kCustomRange;

    RoundMenu* rmenu = nullptr;
    // A window of its own (no parent), owned here and destroyed with the button.
    std::unique_ptr<QWidget> date_widget;
    QGridLayout* date_layout = nullptr;
    QLineEdit* start_date_edit = nullptr;
    QLineEdit* end_date_edit = nullptr;
    QCalendarWidget* date_picker = nullptr;
    // 1: the next calendar click sets the start day; 0: it completes the range.
    int click_first = 1;

signals:
    void select_day(const QString& start, const QString& end);
};
