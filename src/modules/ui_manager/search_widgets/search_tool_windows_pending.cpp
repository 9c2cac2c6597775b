// The search tool windows (subject-category dialog, picture-search popup)
// are another area's and not part of the build yet: the subject button's menu
// stays empty and the camera button opens no popup until they are.

#include "modules/ui_manager/search_widgets/search_tool_windows.h"

namespace search_tool_windows {

WindowMainBodySelect* add_main_body_select(MainBodySelectButtonMain&, RoundMenu*)
{
    return nullptr;
}

QDialog* make_picture_search(GetPictureSearchSettings&)
{
    return nullptr;
}

}  // namespace search_tool_windows
