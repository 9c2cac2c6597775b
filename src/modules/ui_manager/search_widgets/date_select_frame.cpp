/*
 * Builds the filter row in a host frame and passes on what its controls report. The controls are
 * not placed inside the bar: the bar is itself the first item of the host's layout, and the
 * controls follow beside it. The date and search parameter signals are forwarded as they come,
 * clicks on back and export become signals without arguments, and a colour is sent on as its name.
 */
#include "modules/ui_manager/search_widgets/date_select_frame.h"

#include "fluent/buttons.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/ui_manager/search_widgets/add_date_button.h"
#include "modules/ui_manager/search_widgets/category_button_sub.h"
#include "modules/ui_manager/search_widgets/search_param_button.h"

#include <QHBoxLayout>
#include <QSpacerItem>

DateSelectFrame::DateSelectFrame(QFrame* datetime_frame, bool is_search_page, QWidget* parent)
    : QFrame(parent), datetime_frame(datetime_frame), is_search_page(is_search_page)
{
    layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(this);
    // Installing the layout makes datetime_frame the parent of the bar, replacing the one given to
    // the constructor. Controls added to the row later are moved to that frame too.
    datetime_frame->setLayout(layout);

    back_btn = new TransparentPushButton(QStringLiteral("返回"));
    back_btn->setCursor(Qt::PointingHandCursor);
    connect(back_btn, &QPushButton::clicked, this, [this] { emit back(); });

    add_date_button = new AddDateButton(this);
    category_button_sub = new CategoryButtonSub(this);
    category_button_sub->setCursor(Qt::PointingHandCursor);
    search_param_button = new SearchParamButton(this);

    search_color_button = new TransparentDropDownPushButton(QStringLiteral("颜色搜索"));
    // The button gets no menu here; its click opens the dialog directly.
    connect(search_color_button, &QPushButton::clicked, this, &DateSelectFrame::showColorDialog);

    export_all_btn = new TransparentDropDownPushButton(QStringLiteral("全部导出"));
    export_all_btn->setCursor(Qt::PointingHandCursor);

    layout->addWidget(back_btn);
    layout->addWidget(category_button_sub);
    layout->addWidget(search_param_button);
    layout->addWidget(search_color_button);
    layout->addWidget(add_date_button);
    // Takes up the spare width, which pushes the export button to the far end of the row.
    layout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addWidget(export_all_btn);

    connect(add_date_button, &AddDateButton::select_day, this, &DateSelectFrame::select_day);
    connect(search_param_button, &SearchParamButton::search_param, this, &DateSelectFrame::search_param);
    connect(export_all_btn, &QPushButton::clicked, this, [this] { emit all(); });

    // Hidden rather than left out, so the pointers are set in both modes, and a hidden widget
    // takes no room in the row.
    if (!is_search_page) {
        back_btn->hide();
        search_param_button->hide();
        export_all_btn->hide();
    }
}

void DateSelectFrame::showColorDialog()
{
    // The window as parent only places the dialog over it (Wayland needs a
    // transient parent); the dialog starts at white and offers no alpha.
    const QColor color = ui_dialogs::color(QColor(Qt::white), window(), QString());
    if (color.isValid())
        emit color_signal(color.name());
}

// Sends a colour that is already chosen, without the dialog or its validity test, so the caller
// has to pass a valid one.
void DateSelectFrame::send_color_signal(const QColor& color)
{
    emit color_signal(color.name());
}
