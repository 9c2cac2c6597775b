#include "modules/ui_manager/search_widgets/add_date_button.h"

#include "fluent/round_menu.h"
#include "fluent/style_sheet.h"
#include "modules/libs/log/console_line.h"

#include <QAction>
#include <QCalendarWidget>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTextCharFormat>
#include <QWindow>

#include <algorithm>

namespace {

const QString kDateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString kDayFormat = QStringLiteral("yyyy-MM-dd");

// The calendar window is a window of its own, outside the main window's
// sheet: in the dark theme it is given dark colours here, so that it does not
// open as a white box over the dark program. Days after today are drawn dim.
const char* const kCalendarDarkSheet = R"(
QWidget { background-color: rgb(39, 39, 39); color: rgb(255, 255, 255); }
QLineEdit { background-color: rgb(52, 52, 52); border: 1px solid rgb(80, 80, 80); border-radius: 4px;
            padding: 3px 6px; selection-background-color: rgb(116, 82, 212); }
QLineEdit:focus { border: 1px solid rgb(155, 120, 255); }
QCalendarWidget QWidget#qt_calendar_navigationbar { background-color: rgb(52, 52, 52); }
QCalendarWidget QToolButton { color: rgb(255, 255, 255); background-color: transparent; border: none;
                              padding: 3px 6px; font-weight: bold; }
QCalendarWidget QToolButton:hover { background-color: rgb(70, 70, 70); border-radius: 4px; }
QCalendarWidget QMenu { background-color: rgb(43, 43, 43); color: rgb(255, 255, 255); }
QCalendarWidget QSpinBox { background-color: rgb(52, 52, 52); color: rgb(255, 255, 255);
                           selection-background-color: rgb(116, 82, 212); }
QCalendarWidget QAbstractItemView { background-color: rgb(39, 39, 39); color: rgb(255, 255, 255);
                                    alternate-background-color: rgb(52, 52, 52);
                                    selection-background-color: rgb(116, 82, 212); selection-color: rgb(255, 255, 255);
                                    outline: none; }
QCalendarWidget QAbstractItemView:disabled { color: rgb(128, 128, 128); } /* days of other months */
)";

// Days after the latest selectable day cannot be clicked; the calendar draws
// them like any other day, so they are dimmed here for the page on view.
void dim_days_after_maximum(QCalendarWidget* calendar)
{
    calendar->setDateTextFormat(QDate(), QTextCharFormat());  // forgets earlier pages' formats
    const QDate last = calendar->maximumDate();
    const QDate first_of_page(calendar->yearShown(), calendar->monthShown(), 1);
    QTextCharFormat dim;
    dim.setForeground(QColor(128, 128, 128));
    // A page shows at most six weeks, starting up to a week before the 1st.
    for (QDate day = std::max(first_of_page.addDays(-7), last.addDays(1)); day <= first_of_page.addDays(42);
         day = day.addDays(1))
        calendar->setDateTextFormat(day, dim);
}

// Accepts what "%Y-%m-%d" accepts: month and day with or without a leading zero.
QDate parse_day(const QString& text)
{
    return QDate::fromString(text.trimmed(), QStringLiteral("yyyy-M-d"));
}

}  // namespace

const QString AddDateButton::kAllDatesStart = QStringLiteral("1900-01-01 00:00:00");
const QString AddDateButton::kCustomRange = QStringLiteral("自定义范围");
const QStringList AddDateButton::kMenuEntries = {
    QStringLiteral("全部"),       QStringLiteral("今日"),       QStringLiteral("昨日"),
    QStringLiteral("最近 7 日"),  QStringLiteral("最近 30 日"), QStringLiteral("最近 90 日"),
    QStringLiteral("最近 365 日"), AddDateButton::kCustomRange};

AddDateButton::AddDateButton(QWidget* parent) : TransparentDropDownPushButton(parent)
{
    setObjectName(QStringLiteral("图片日期"));
    setText(QStringLiteral("图片日期  "));
    setCursor(Qt::PointingHandCursor);
    rmenu = new RoundMenu(this);
    setMenu(rmenu);
    setup_menu();
    datetime_select_window_create();
}

AddDateButton::~AddDateButton() = default;

void AddDateButton::setup_menu()
{
    for (const QString& entry : kMenuEntries)
        add_action_to_menu(entry, rmenu);
}

void AddDateButton::add_action_to_menu(const QString& text, QMenu* menu)
{
    auto* action = new QAction(text, this);
    connect(action, &QAction::triggered, this, [this, text] { select_date_range(text); });
    menu->addAction(action);
}

void AddDateButton::select_date_range(const QString& text)
{
    if (text == kCustomRange) {
        btn5_clicked();
    } else {
        btn_clicked(text);
        setText(QStringLiteral("图片日期:") + text + QStringLiteral("  "));
    }
    oriventa::console_line(QStringLiteral("Selected: ") + text);
}

std::pair<QString, QString> AddDateButton::preset_range(const QString& text, const QDateTime& now)
{
    const QDate today = now.date();
    const QString end = QDateTime(today, QTime(23, 59, 59)).toString(kDateTimeFormat);
    int days = -1;
    if (text == QStringLiteral("今日"))
        days = 0;
    else if (text == QStringLiteral("昨日"))
        days = 1;
    else if (text == QStringLiteral("最近 7 日"))
        days = 7;
    else if (text == QStringLiteral("最近 30 日"))
        days = 30;
    else if (text == QStringLiteral("最近 90 日"))
        days = 90;
    else if (text == QStringLiteral("最近 365 日"))
        days = 365;
    if (days < 0)
        return {kAllDatesStart, end};
    return {QDateTime(today.addDays(-days), QTime(0, 0, 0)).toString(kDateTimeFormat), end};
}

void AddDateButton::btn_clicked(const QString& btn_text)
{
    const auto [start, end] = preset_range(btn_text, QDateTime::currentDateTime());
    oriventa::console_line(start + QLatin1Char(' ') + end);
    emit select_day(start, end);
}

void AddDateButton::btn5_clicked()
{
    if (date_widget->isVisible()) {
        date_widget->hide();
        return;
    }
    // Today moves on while the program runs: a day after midnight must be
    // selectable without restarting.
    date_picker->setMaximumDate(QDate::currentDate());
    dim_days_after_maximum(date_picker);
    // Tied to the window of the button, so that the window system keeps it
    // above the program and places it there (Wayland places nothing else).
    if (QWidget* owner = window(); owner && owner->windowHandle()) {
        date_widget->winId();
        date_widget->windowHandle()->setTransientParent(owner->windowHandle());
    }
    date_widget->show();
    start_date_edit->setFocus();
}

void AddDateButton::datetime_select_window_create()
{
    click_first = 1;
    date_widget = std::make_unique<QWidget>();
    date_widget->hide();
    date_widget->setWindowTitle(QStringLiteral("选择日期"));
    // A calendar left open must not keep the program running after the main
    // window has closed.
    date_widget->setAttribute(Qt::WA_QuitOnClose, false);
    date_layout = new QGridLayout(date_widget.get());
    date_layout->setContentsMargins(9, 9, 9, 9);
    date_layout->setSpacing(6);
    start_date_edit = new QLineEdit(date_widget.get());
    end_date_edit = new QLineEdit(date_widget.get());
    date_picker = new QCalendarWidget(date_widget.get());
    date_layout->addWidget(new QLabel(QStringLiteral("开始日期"), date_widget.get()), 0, 0, 1, 1);
    date_layout->addWidget(start_date_edit, 0, 1, 1, 1);
    date_layout->addWidget(new QLabel(QStringLiteral("结束日期"), date_widget.get()), 1, 0, 1, 1);
    date_layout->addWidget(end_date_edit, 1, 1, 1, 1);
    date_layout->addWidget(date_picker, 2, 0, 2, 2);
    date_picker->setMaximumDate(QDate::currentDate());
    setCustomStyleSheet(date_widget.get(), QString(), QString::fromUtf8(kCalendarDarkSheet));
    dim_days_after_maximum(date_picker);
    connect(date_picker, &QCalendarWidget::currentPageChanged, this, [this] { dim_days_after_maximum(date_picker); });
    connect(date_picker, &QCalendarWidget::clicked, this, &AddDateButton::date_selected);
}

void AddDateButton::date_selected(const QDate&)
{
    const QString day = date_picker->selectedDate().toString(kDayFormat);
    if (click_first) {
        start_date_edit->setText(day);
        click_first = 0;
        return;
    }
    end_date_edit->setText(day);
    click_first = 1;
    QDate start = parse_day(start_date_edit->text());
    QDate end = parse_day(end_date_edit->text());
    if (!start.isValid() || !end.isValid())
        return;  // a hand-edited field that is no date: the range is dropped
    if (start > end)
        std::swap(start, end);
    const QString start_day = start.toString(kDayFormat);
    const QString end_day = end.toString(kDayFormat);
    start_date_edit->setText(start_day);
    end_date_edit->setText(end_day);
    setText(QStringLiteral("图片日期:") + start_day + QStringLiteral(" ~ ") + end_day + QStringLiteral("  "));
    date_widget->hide();
    emit select_day(start_day + QStringLiteral(" 00:00:00"), end_day + QStringLiteral(" 23:59:59"));
}
