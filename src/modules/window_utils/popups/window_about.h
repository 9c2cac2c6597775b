#pragma once
// The about box: the logo, the running version ("版本号 V" + version) and the
// product's rights line, in a frameless dialog of fixed size that the user
// moves by dragging it. The opener shows it (application-modal, without
// waiting); closing only hides it.

#include "modules/forms/about_form.h"
#include "modules/window_utils/popups/frameless_drag.h"

#include <QDialog>

class AboutWindow : public QDialog, public Ui_About
{
    Q_OBJECT
public:
    explicit AboutWindow(const QString& _version, QWidget* parent = nullptr);

    FramelessDrag drag;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};
