#pragma once
// The blocking dialogs of the user interface (file and folder choosers,
// question and message boxes, the colour dialog) behind replaceable hooks.
// The program uses Qt's own dialogs; a test installs hooks that answer at
// once, so no test ever waits on a modal loop.

#include <QColor>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace ui_dialogs {

struct Hooks {
    std::function<QStringList(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)>
        open_files;
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)>
        open_file;
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)>
        save_file;
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir)> existing_directory;
    std::function<QMessageBox::StandardButton(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button)>
        question;
    // Blocking message boxes: icon Information, Warning or Critical.
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)> message;
    std::function<QColor(const QColor& initial, QWidget* parent, const QString& title)> color;
    // A confirmation in the program's own box, "确定" and "取消"
    // (MessageBoxInfo); true for "确定".
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    // A Yes/No confirmation whose Yes unlocks after `count` seconds
    // (DelayedMessageBox); Yes or No.
    std::function<QMessageBox::StandardButton(QWidget* parent, const QString& title, const QString& text, int count)>
        delayed_question;
};

// Qt's own dialogs.
Hooks default_hooks();

QStringList open_files(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString save_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString existing_directory(QWidget* parent, const QString& caption, const QString& dir);
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);
bool confirm(QWidget* parent, const QString& title, const QString& text);
void information(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
QColor color(const QColor& initial, QWidget* parent, const QString& title);
QMessageBox::StandardButton delayed_question(QWidget* parent, const QString& title, const QString& text,
                                             int count = 5);

// Installs hooks for its life; members left empty keep the hook in place.
class ScopedHooks {
public:
    explicit ScopedHooks(const Hooks& hooks);
    ~ScopedHooks();
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;

private:
    Hooks saved_;
};

}  // namespace ui_dialogs
