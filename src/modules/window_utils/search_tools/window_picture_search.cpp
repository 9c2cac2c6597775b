#include "modules/window_utils/search_tools/window_picture_search.h"

#include <QTextDocument>

WindowPictureSearch::WindowPictureSearch(QWidget* parent) : QDialog(parent)
{
    setupUi(this);
    setFixedSize(size());
    setWindowFlags(Qt::Popup);
    // The help text's seven lines fill its frame exactly; the document's
    // own margin would push the last one under a scroll bar.
    textEdit->document()->setDocumentMargin(0);
    connect(search_file, &QPushButton::clicked, this, [this] { emit add_images_to_search(); });
}

WindowPictureSearch::~WindowPictureSearch() = default;
