#pragma once
// Line edit with a row of buttons at its right end.
//
// hBoxLayout is right-aligned inside the field and starts with clearButton;
// owners may append their own buttons. The clear button shows only while
// clear-button mode is on and the field holds text; clicking it clears the
// text (connected in the constructor, so the text is already empty for any
// slot the owner connects afterwards).

#include <QLineEdit>
#include <QToolButton>

class QHBoxLayout;

// Small transparent button that lives inside a LineEdit.
class LineEditButton : public QToolButton
{
    Q_OBJECT
public:
    explicit LineEditButton(QWidget* parent = nullptr);
    LineEditButton(const QIcon& icon, QWidget* parent = nullptr);
};

class LineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit LineEdit(QWidget* parent = nullptr);

    // Replaces QLineEdit's own clear action: turns the layer's clear button
    // on or off and sets the right text margin to 28 pixels when on, 0 off.
    // Virtual so that a subclass may choose other margins.
    virtual void setClearButtonEnabled(bool enable);
    bool isClearButtonEnabled() const { return _isClearButtonEnabled; }

    LineEditButton* clearButton;
    QHBoxLayout* hBoxLayout;

protected:
    void updateClearButton();

    bool _isClearButtonEnabled = false;
};
