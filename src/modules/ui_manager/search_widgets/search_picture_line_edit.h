#pragma once
// The main window's search box: a kit line edit with three buttons at its
// right end (clear, camera, "搜索"). It keeps no search state: each button's
// click is relayed as a signal and the handler reads text() itself.

#include "fluent/buttons.h"
#include "fluent/line_edit.h"

#include <QObject>
#include <QStringList>

class QCompleter;
class SettingChangeValue;

class SearchPictureLineEdit : public LineEdit
{
    Q_OBJECT
public:
    explicit SearchPictureLineEdit(QWidget* parent = nullptr);

    // Turns the clear button on or off; the right text margin leaves room for
    // the two buttons of the box as well (58 pixels with, 30 without).
    void setClearButtonEnabled(bool enable) override;

    // The search history: kept in the setting "stands", newest 40 entries.
    // Nothing in the application calls these; they stay for a later use.
    void init_completer();
    void add_to_history(const QString& text);
    void update_completer_model();

    LineEditButton* editButton;
    PrimaryPushButton* searchButton;
    SettingChangeValue* setting_change_value = nullptr;
    QCompleter* completer1 = nullptr;
    QStringList stands;

    static constexpr int kHistoryLength = 40;

protected:
    // A picture on the clipboard (no text) is not for the box: its paste
    // goes on to the window, which searches with the picture.
    void keyPressEvent(QKeyEvent* event) override;

signals:
    void searchSignal();
    void clearSignal();
    void editSignal();
};

// Clears the box's focus and fixes its width at 400 pixels on a press outside
// it. Nothing installs it; kept beside the box for a later use.
class GlobalClickFilter : public QObject
{
    Q_OBJECT
public:
    explicit GlobalClickFilter(SearchPictureLineEdit* line_edit);

    bool eventFilter(QObject* watched, QEvent* event) override;

    SearchPictureLineEdit* line_edit;
};
