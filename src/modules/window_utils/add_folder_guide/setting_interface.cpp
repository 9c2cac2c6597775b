/*
 * Assembles the engine page from four cards and a note inside a scroll area. The cards read the
 * options record while they are constructed and store their flags themselves, so the defaults have
 * to be stored before this page is built. Changes of the face and text switches are passed on as
 * signals, which the wizard answers by fetching models. In the other direction the wizard asks for
 * a refresh of the picture-search card.
 */
#include "setting_interface.h"

#include "setting_card.h"

#include "fluent/cards.h"
#include "fluent/fluent_icon.h"
#include "fluent/style_sheet.h"

#include <QLabel>

SettingInterface::SettingInterface(QWidget* parent)
    : ScrollArea(parent), scrollWidget(new QWidget), expandLayout(new ExpandLayout(scrollWidget))
{
    setFrameShape(QFrame::NoFrame);
    personalGroup = new SettingCardGroup(tr(""), scrollWidget);
    image_search_card = new ImageSearchSettingCard(FluentIcon::PHOTO.icon(), tr("以图搜图"),
                                                   tr("功能：1.以图搜图 2.以文字描述图片搜图（语义搜图）"), personalGroup);
    face_card = new SwitchSettingCard(FluentIcon::PEOPLE.icon(), tr("以人脸搜图"),
                                      tr("功能：上传包含人脸的图片，搜索出相似人脸图片"), QStringLiteral("is_face"),
                                      personalGroup);
    // Signal to signal: the page passes the change on, and `addFolderGuide::download_face_model`
    // acts on it.
    connect(face_card, &SwitchSettingCard::checkedChanged, this, &SettingInterface::face_checked_Changed);
    ocr_card = new SwitchSettingCard(FluentIcon::FONT.icon(), tr("以文搜图"),
                                     tr("功能：输入图片内文字，搜索出包含该文字的图片（OCR）"), QStringLiteral("is_ocr"),
                                     personalGroup);
    connect(ocr_card, &SwitchSettingCard::checkedChanged, this, &SettingInterface::ocr_checked_Changed);
    // No connection for this card: a colour change ends in the stored record.
    color_card = new SwitchSettingCard(FluentIcon::PALETTE.icon(), tr("以色搜图"),
                                       tr("功能：选择色卡，搜索出对应颜色的图片"), QStringLiteral("is_color"),
                                       personalGroup);
    settingLabel = new QLabel(tr("（后续更新：以文搜文档、以音频搜音频）"), this);
    settingLabel->setTextFormat(Qt::PlainText);
    initWidget();
}

void SettingInterface::initWidget()
{
    resize(1000, 800);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setViewportMargins(0, 0, 0, 20);
    // The scroll area takes ownership of scrollWidget, which was made without a parent.
    setWidget(scrollWidget);
    setWidgetResizable(true);
    setObjectName(QStringLiteral("settingInterface"));
    scrollWidget->setObjectName(QStringLiteral("scrollWidget"));
    // The second sheet below picks `mainBodyWidget` and `mainBodySwitchWidget` by the object names
    // that ImageSearchSettingCard sets; renaming them there would lose the transparent background
    // here.
    StyleSheet::SETTING_INTERFACE.apply(this);
    // The wizard's sheet gives every widget its window colour; on the cards
    // only the cards themselves paint a background.
    scrollWidget->setStyleSheet(QStringLiteral("QLabel, QCheckBox, SwitchButton, QWidget#mainBodyWidget, "
                                               "QWidget#mainBodySwitchWidget { background-color: transparent; }"));
    initLayout();
}

void SettingInterface::initLayout()
{
    personalGroup->addSettingCard(image_search_card);
    personalGroup->addSettingCard(face_card);
    personalGroup->addSettingCard(ocr_card);
    personalGroup->addSettingCard(color_card);
    expandLayout->setSpacing(28);
    expandLayout->setContentsMargins(36, 10, 36, 0);
    expandLayout->addWidget(personalGroup);
    expandLayout->addWidget(settingLabel);
}

void SettingInterface::update_imageSearch_checkbox()
{
    // The subject page writes `mainBody_select` and `is_mainBody`, both shown on this card, and
    // none of the flags of the other three cards.
    image_search_card->update_checkbox();
}
