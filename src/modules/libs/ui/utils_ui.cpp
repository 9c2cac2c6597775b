/*
 * Puts up a splash window with the logo and a loading text, and returns with it still on screen.
 */
#include "modules/libs/ui/utils_ui.h"

#include "modules/libs/core/libs_resources.h"

#include <QFont>
#include <QPixmap>
#include <QSplashScreen>

void splash_show()
{
    init_libs(); // the logo lives in this library's compiled pictures
    QFont font;
    font.setPixelSize(20);
    const QPixmap logo = QPixmap(QStringLiteral(":/images/images/images/logo.png"))
                             .scaled(150, 150, Qt::KeepAspectRatio);
    auto* splash = new QSplashScreen(logo);
    // No pointer is kept or returned, so closing the splash is what frees it.
    splash->setAttribute(Qt::WA_DeleteOnClose);
    splash->show();
    splash->setFont(font);
    splash->showMessage(QStringLiteral("加载中..."), Qt::AlignBottom | Qt::AlignHCenter);
}
