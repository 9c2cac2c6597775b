#pragma once
// The wizard's engine page: the picture-search card and the face, text and
// colour switch cards in one group, with a note below, on a scroll area.

#include "fluent/layouts.h"

class ExpandLayout;
class ImageSearchSettingCard;
class QLabel;
class SettingCardGroup;
class SwitchSettingCard;

class SettingInterface : public ScrollArea
{
    Q_OBJECT
public:
    explicit SettingInterface(QWidget* parent = nullptr);

    void update_imageSearch_checkbox();

    QWidget* scrollWidget;
    ExpandLayout* expandLayout;
    SettingCardGroup* personalGroup;
    ImageSearchSettingCard* image_search_card;
    SwitchSettingCard* face_card;
    SwitchSettingCard* ocr_card;
    SwitchSettingCard* color_card;
    QLabel* settingLabel;

signals:
    void face_checked_Changed(bool isChecked);
    void ocr_checked_Changed(bool isChecked);

private:
    void initWidget();
    void initLayout();
};
