#include "modules/window_utils/search_tools/window_picture_search.h"

#include "modules/ui_manager/search_widgets/main_body_select_button_main.h"

#include <QTextDocument>

WindowPictureSearch::WindowPictureSearch(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    setFixedSize(size());
    setWindowFlags(Qt::Popup);
    // The help text's seven lines fill its frame exactly; the document's
    // own margin would push the last one under a scroll bar.
    textEdit->document()->setDocumentMargin(0);
    // The switch, the drop-down's caption and its menu with the subject
    // choice, all from the settings as they are now.
    main_body_select_button_main = new MainBodySelectButtonMain(this, DropDownPushButtonMain, SwitchButton);
    main_body_select_button_main->setParent(this);
    connect(search_file, &QPushButton::clicked, this, [this] { emit add_images_to_search(); });
    connect(main_body_select_button_main, &MainBodySelectButtonMain::main_body_select_result, this,
            &WindowPictureSearch::main_body_select_result);
}

WindowPictureSearch::~WindowPictureSearch() = default;
