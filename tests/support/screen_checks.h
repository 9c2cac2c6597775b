#pragma once
// Pictures of windows for a person to look at, and the checks that person
// makes on them. A screenshot test saves the picture
// (<build>/test_artifacts/<name>.png) and asserts what is seen in it: the
// theme's background where the window shows its ground, every text whole in
// its widget, the widgets that belong to the state shown visible, inside the
// window and not on top of each other.

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <gtest/gtest.h>

class QWidget;

namespace screen {

// <build>/test_artifacts (made if missing).
QString artifacts_dir();
// Grabs `widget` and saves the picture as <artifacts>/<name>.png; the test
// fails when it cannot be written. Returns the picture.
QImage save_shot(QWidget& widget, const QString& name);
// Saves a picture made otherwise (a screen grab, a window with its menu
// painted in) the same way.
void save_picture(const QImage& picture, const QString& name);

// Mean lightness (0-255) of `region` of `picture` (all of it when empty),
// sampled every `step` pixels.
int mean_lightness(const QImage& picture, const QRect& region = {}, int step = 2);
// The region shows a dark ground (mean lightness below 90) or a light one
// (above 165): a window left in the other theme, or the platform's grey,
// fails.
testing::AssertionResult has_background(const QImage& picture, bool dark, const QRect& region = {});
// The region shows something drawn (a picture, an icon, text): its lightness
// varies (a standard deviation of at least 12), where an empty or flat
// region does not.
testing::AssertionResult has_detail(const QImage& picture, const QRect& region = {});
// `widget`'s area within `top` (the widget whose picture was taken).
QRect area_in(const QWidget& widget, const QWidget& top);

// Every text shown inside `root` (its visible labels and buttons, `root`
// included) fits its widget: a label's size hint (for a wrapping label, its
// height at its width) within its size, a button's text and icon within its
// width and its text's line within its height. Names every clipped text.
testing::AssertionResult texts_fit(const QWidget& root);
// Every widget of `widgets` is visible, lies inside `top`'s rectangle with
// a non-empty size, and no two of them overlap.
testing::AssertionResult shown_apart(const QWidget& top, const QList<const QWidget*>& widgets);

}  // namespace screen
