#pragma once
// The picture-search popup under the search box: the partial-picture search
// switch and its subject drop-down (driven by the search filters'
// MainBodySelectButtonMain, whose result it passes on), a help text on the
// picture-search shortcuts, and the upload button that asks for pictures to
// search with. A Qt popup of fixed size that closes on a click outside it;
// nothing in it closes it otherwise, and a choice in it starts no search.

#include "modules/forms/search_picture_form.h"

#include <QDialog>
#include <QPointer>
#include <QVariantList>

class MainBodySelectButtonMain;

class WindowPictureSearch : public QDialog, public Ui_Dialog
{
    Q_OBJECT
public:
    explicit WindowPictureSearch(QWidget* parent = nullptr);
    ~WindowPictureSearch() override;

    // The subject control bound to the popup's drop-down and switch; a child
    // of the popup.
    QPointer<MainBodySelectButtonMain> main_body_select_button_main;

signals:
    // [state, category], as MainBodySelectButtonMain reports it.
    void main_body_select_result(const QVariantList& result);
    // One per click of "上传图片".
    void add_images_to_search();
};
