#pragma once
// The up-to-date box: a frameless dialog of fixed size that names the
// running version as the latest ("Windows客户端 " + version + "版本"). The
// controller opens it only after a check that succeeded and found nothing
// newer; a check that failed shows the "检查更新失败" bar instead
// (update_check_bar.h). Closing only hides it.

#include "modules/forms/update_form.h"
#include "modules/window_utils/popups/frameless_drag.h"

#include <QDialog>

class UpdateWindow : public QDialog, public Ui_Update
{
    Q_OBJECT
public:
    explicit UpdateWindow(const QString& version, QWidget* parent = nullptr);

    FramelessDrag drag;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};
