#pragma once
// The list of the query pictures of a picture search (or of the subject crops
// cut from one): every picture as an icon of the picture itself, in one page
// of up to 100000 without a page bar. A click reports the item's click
// record, whose imagePath is the query picture.
//
// Every init_table replaces the whole list and starts a pass at once;
// passes of earlier lists are stopped and whatever of them still arrives is
// dropped, so only the latest list shows.

#include "modules/ui_manager/image_widgets/image_widget_picture.h"

#include <QVariantMap>

class ImageWidgetShowLeft : public ImageWidgetPicture {
    Q_OBJECT
public:
    ImageWidgetShowLeft(QWidget* ui, QFrame* imageList_frame, int size = 180, bool need_filename = true);

    bool need_filename;

    // `image_info_list`: records with at least `path` (side_list_entry).
    void init_table(const QVariantList& image_info_list) override;
    void update_table(const QVariantList& image_info_list) override { init_table(image_info_list); }
    void add_images_to_show(const QVariantList& data_slice) override;
    void init_item_clicked();
    void select_image_path(const QStringList& image_paths) override;

signals:
    void itemClickedPath(const QVariantMap& item_click_dict);

protected:
    RecordMaker record_maker() const override;
};
