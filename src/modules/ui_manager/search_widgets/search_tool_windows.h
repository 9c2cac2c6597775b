#pragma once
// Where the search filter widgets meet the search tool windows they open:
// the subject-category dialog in the subject button's menu and the
// picture-search popup under the search box. Internal to this library.

class GetPictureSearchSettings;
class MainBodySelectButtonMain;
class RoundMenu;
class WindowMainBodySelect;
class QDialog;

namespace search_tool_windows {

// Builds the subject-category dialog, connects its choice to
// owner.send_main_body_label and hosts it in `menu` (not selectable). Null
// while the dialog is not part of the build.
WindowMainBodySelect* add_main_body_select(MainBodySelectButtonMain& owner, RoundMenu* menu);

// Builds a new picture-search popup (WindowPictureSearch), without a parent, with its signals
// connected to `owner`. Null while the popup is not part of the build.
QDialog* make_picture_search(GetPictureSearchSettings& owner);

}  // namespace search_tool_windows
