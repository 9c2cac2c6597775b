/*
 * Manages one popup at a time and carries its results back to the window. Each opening replaces
 * the popup held before, connects the new one, ties it to the main window, places it at the anchor
 * and shows it, with the focus following on a timer. The widgets are held by guarded pointers, so
 * one that has been destroyed is skipped.
 */
#include "modules/ui_manager/search_widgets/picture_search_settings.h"

#include "fluent/buttons.h"
#include "fluent/switch_buttonn.h"
#include "modules/libs/log/console_line.h"
#include "modules/window_utils/search_tools/window_picture_search.h"

#include <QTimer>
#include <QWindow>

namespace {

// Text for the log, with strings in quotes: true and "a" give [True, 'a'].
QString list_text(const QVariantList& list)
{
    QStringList parts;
    for (const QVariant& value : list) {
        if (value.typeId() == QMetaType::Bool)
            parts.append(value.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
        else if (value.typeId() == QMetaType::QString)
            parts.append(QLatin1Char('\'') + value.toString() + QLatin1Char('\''));
        else
            parts.append(value.toString());
    }
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

GetPictureSearchSettings::GetPictureSearchSettings(QWidget* widget, QWidget* button_main,
                                                   DropDownPushButton* subject_button, SwitchButtonn* subject_switch)
    : QObject(nullptr), widget(widget), button_main(button_main), subject_button(subject_button),
      subject_switch(subject_switch)
{
}

// The popup is created without a parent, so it is deleted here. The guarded pointer is null if it
// has already gone, and deleting null does nothing.
GetPictureSearchSettings::~GetPictureSearchSettings()
{
    delete dialog.data();
}

void GetPictureSearchSettings::show_main_body_select_window()
{
    // The popup held before may still be delivering the click that led here:
    // it goes when control returns to the event loop.
    if (dialog)
        dialog->deleteLater();
    // The member now follows the new popup, so the later destruction of the old one does not clear
    // it.
    dialog = new WindowPictureSearch();
    connect(dialog, &WindowPictureSearch::add_images_to_search, this, &GetPictureSearchSettings::add_images_to_search);
    connect(dialog, &WindowPictureSearch::main_body_select_result, this,
            &GetPictureSearchSettings::onChanged_camera_mainBody_result);
    if (widget) {
        // Without a transient parent a Wayland compositor places the popup
        // where it likes, not under the search box.
        dialog->winId();
        // The handle exists only because winId() has just created the native window. The main
        // window may have none yet, and then the link is skipped.
        QWindow* own = dialog->windowHandle();
        QWindow* main = widget->window()->windowHandle();
        if (own && main)
            own->setTransientParent(main);
    }
    if (button_main) {
        // QRect's bottom is top + height - 1: an anchor 30 pixels high at (200, 100) on the screen
        // puts the popup at (200, 129), over its last pixel row.
        const QRect button_rect = button_main->rect();
        const QPoint global_button_pos = button_main->mapToGlobal(button_rect.bottomLeft());
        dialog->move(global_button_pos);
    }
    dialog->show();
    // The timer is bound to this object and does not fire once it is destroyed. It focuses the
    // popup held at that moment, which may be a newer one.
    QTimer::singleShot(kFocusDelayMs, this, &GetPictureSearchSettings::focus_dialog);
}

void GetPictureSearchSettings::focus_dialog()
{
    if (!dialog)
        return;
    dialog->raise();
    dialog->activateWindow();
}

void GetPictureSearchSettings::onChanged_camera_mainBody_result(const QVariantList& main_body_select_result)
{
    oriventa::console_line(list_text(main_body_select_result));
    // Both entries are read below, so a shorter list is ignored, as is a result that arrives after
    // either control has gone.
    if (main_body_select_result.size() < 2 || !subject_button || !subject_switch)
        return;
    // toBool() takes the state as a bool or as the integer 1.
    const bool switch_is_on = main_body_select_result.at(0).toBool();
    const QString main_body_label = main_body_select_result.at(1).toString();
    DropDownPushButton* button = subject_button;
    SwitchButtonn* switch_button = subject_switch;
    if (switch_is_on) {
        button->setText(QStringLiteral("图片局部搜索：") + main_body_label);
        button->setEnabled(true);
        switch_button->setChecked(true);
    } else {
        button->setText(QStringLiteral("已关闭局部搜索"));
        switch_button->setChecked(false);
        button->setEnabled(false);
    }
}
