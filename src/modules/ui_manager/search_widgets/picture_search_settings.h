#pragma once
// Opens the picture-search popup right below an anchor button (the search
// box's "搜索"), relays its upload request as add_images_to_search, and copies
// the subject choice made in the popup onto the window's partial-picture
// search button and switch (without their change signals, so no search starts).

#include "modules/window_utils/search_tools/window_picture_search.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>

class DropDownPushButton;
class SwitchButtonn;

class GetPictureSearchSettings : public QObject
{
    Q_OBJECT
public:
    // `widget`: the window the popup belongs to (its transient parent);
    // `button_main`: the anchor; `subject_button` and `subject_switch`: the
    // window's partial-picture search controls that mirror the popup's choice.
    GetPictureSearchSettings(QWidget* widget, QWidget* button_main, DropDownPushButton* subject_button,
                             SwitchButtonn* subject_switch);
    ~GetPictureSearchSettings() override;

    // Builds a new popup (the one held before is released), places its
    // top-left corner at the anchor's bottom-left corner on the screen, shows
    // it and, 100 ms later, raises and activates it.
    void show_main_body_select_window();
    // Raises and activates the popup held now, if any.
    void focus_dialog();
    // [state, category] reported by the popup.
    void onChanged_camera_mainBody_result(const QVariantList& main_body_select_result);

    QPointer<QWidget> widget;
    QPointer<QWidget> button_main;
    QPointer<DropDownPushButton> subject_button;
    QPointer<SwitchButtonn> subject_switch;
    // The popup opened last; owned here.
    QPointer<WindowPictureSearch> dialog;

    static constexpr int kFocusDelayMs = 100;

signals:
    void add_images_to_search();
};
