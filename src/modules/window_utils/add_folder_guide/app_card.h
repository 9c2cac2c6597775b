#pragma once
// A subject-category card of the wizard's second page: icon, name, a line of
// examples and a check box; a left press anywhere on the card toggles it.

#include "fluent/cards.h"

#include <QPair>

class BodyLabel;
class CaptionLabel;
class CheckBox;
class IconWidget;
class QHBoxLayout;
class QVBoxLayout;

class AppCard : public CardWidget
{
    Q_OBJECT
public:
    AppCard(const QString& icon, const QString& title, const QString& content, int width, QWidget* parent = nullptr);

    // The picture of a category: "./images/dianshangicon/<icon>.png" of the
    // working folder, or the one the program carries when that file is
    // missing.
    static QString icon_path(const QString& icon_name);

    IconWidget* iconWidget;
    BodyLabel* titleLabel;
    QString title;
    CaptionLabel* contentLabel;
    CheckBox* checkBox;
    QHBoxLayout* hBoxLayout;
    QVBoxLayout* vBoxLayout;

signals:
    // (category name, 1 or 0) for every change of the box.
    void CheckBox_signal(const QString& name, int value);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void handle_mouse_press(QMouseEvent* event);
    void handle_checkBox_stateChanged(int state);
};
