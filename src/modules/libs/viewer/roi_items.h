#pragma once
// Region-of-interest items of the picture view: yellow outlines one screen
// pixel wide, selectable (and movable once the view says so), that report a
// left press to their view, which emits roiSelected(index).

#include <QGraphicsEllipseItem>
#include <QGraphicsLineItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsSceneMouseEvent>
#include <QPen>

#include "modules/libs/viewer/qt_image_viewer.h"

template <class Base>
class RoiItem : public Base
{
public:
    explicit RoiItem(QtImageViewer* viewer) : _viewer(viewer)
    {
        QPen pen(Qt::yellow);
        pen.setCosmetic(true);
        this->setPen(pen);
        this->setFlags(QGraphicsItem::ItemIsSelectable);
    }

    // Not owned: the view owns the scene that holds the item.
    QtImageViewer* _viewer;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override
    {
        QGraphicsItem::mousePressEvent(event);
        if (event->button() == Qt::LeftButton && _viewer)
            _viewer->roiClicked(this);
    }
};

class EllipseROI : public RoiItem<QGraphicsEllipseItem>
{
public:
    using RoiItem::RoiItem;
};

class RectROI : public RoiItem<QGraphicsRectItem>
{
public:
    using RoiItem::RoiItem;
};

class LineROI : public RoiItem<QGraphicsLineItem>
{
public:
    using RoiItem::RoiItem;
};

class PolygonROI : public RoiItem<QGraphicsPolygonItem>
{
public:
    using RoiItem::RoiItem;
};

