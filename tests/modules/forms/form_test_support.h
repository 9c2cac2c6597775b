#pragma once
// Helpers shared by the form tests: a table row describing one object of a
// form, its check, and the folder of the build's test artifacts.

#include <QString>
#include <QWidget>

struct FormObject {
    const char* name;
    const char* className;  // exact class (metaObject()->className())
    const char* parent;     // object name of the parent widget
    const char* text;       // expected text (nullptr: not checked)
};

// Checks that `root` has exactly one descendant named `row.name`, of the
// class and under the parent the row gives, with the row's text (a label's,
// button's or kit switch's `text` property). Returns a failure message or "".
QString checkFormObject(QWidget* root, const FormObject& row);

// <build>/test_artifacts, created when missing.
QString artifactsDir();

// Saves `widget.grab()` as <artifacts>/<name>.png; returns the path or "".
QString saveShot(QWidget& widget, const QString& name);
