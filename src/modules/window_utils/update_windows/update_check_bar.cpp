/*
 * Builds the error bar from the caller's reason and returns it; the user can close it before its
 * 5000 milliseconds are over.
 */
#include "modules/window_utils/update_windows/update_check_bar.h"

#include "fluent/info_bar.h"

#include <QObject>

InfoBar* show_update_check_failed(QWidget* parent, const QString& reason)
{
    InfoBarOptions options;
    options.orient = Qt::Horizontal;
    options.isClosable = true;
    options.duration = 5000;
    options.position = InfoBarPosition::TOP;
    options.parent = parent;
    return InfoBar::error(QObject::tr("检查更新失败"), reason, options);
}
