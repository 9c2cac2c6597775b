#pragma once
// The orientation a camera records in a photo's Exif block (a portrait taken
// with the camera turned is stored on its side, with a tag saying how to turn
// it back). Every picture this program shows or analyses is turned upright
// first, so a tile, the viewer, the analysis and the stated resolution all
// see the photo as the person took it.

#include <QImage>
#include <QImageIOHandler>
#include <QSize>

// What Qt's readers do for an Exif orientation value (1 to 8); anything else
// is no transformation.
QImageIOHandler::Transformations exif_transformation(int orientation);

// The picture turned as `transformation` says: the very pixels that Qt's
// reader gives with its automatic transformation switched on.
QImage apply_transformation(QImage image, QImageIOHandler::Transformations transformation);

// The size of a picture of `size` after `transformation` (the sides swap
// for a quarter turn).
QSize transformed_size(QSize size, QImageIOHandler::Transformations transformation);
