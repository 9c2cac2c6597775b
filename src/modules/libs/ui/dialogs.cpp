/*
 * Sends each blocking dialog through one shared table of callables, so callers never name the
 * dialog class that answers them. A free function fetches the table and calls the entry of its
 * kind; the information, warning and critical boxes share one entry and differ only in the icon.
 * The table starts with the defaults on first use. ScopedHooks overlays some entries and puts the
 * previous table back when it dies, so overlays have to end in the reverse order of their
 * creation. Nothing here locks the table.
 */
#include "modules/libs/ui/dialogs.h"

#include "modules/libs/ui/message_box.h"

#include "fluent/message_box.h"
#include "fluent/style_sheet.h"

#include <QColorDialog>
#include <QFileDialog>

namespace ui_dialogs {

Hooks default_hooks()
{
    Hooks h;
    h.open_files = [](QWidget* p, const QString& c, const QString& d, const QString& f) {
        return QFileDialog::getOpenFileNames(p, c, d, f);
    };
    h.open_file = [](QWidget* p, const QString& c, const QString& d, const QString& f) {
        return QFileDialog::getOpenFileName(p, c, d, f);
    };
    h.save_file = [](QWidget* p, const QString& c, const QString& d, const QString& f) {
        return QFileDialog::getSaveFileName(p, c, d, f);
    };
    h.existing_directory = [](QWidget* p, const QString& c, const QString& d) {
        return QFileDialog::getExistingDirectory(p, c, d);
    };
    // The boxes stand over the dark program: they follow the theme (Qt's
    // static boxes would take the platform's light palette).
    h.question = [](QWidget* p, const QString& t, const QString& x, QMessageBox::StandardButtons b,
                    QMessageBox::StandardButton def) {
        QMessageBox box(QMessageBox::Question, t, x, b, p);
        // With NoButton there is no such button to mark, and Qt picks the default itself.
        box.setDefaultButton(def);
        StyleSheet::DIALOG.apply(&box);
        // A result of -1 means no button ended the box, so it is reported as Cancel even when `b`
        // has no Cancel; callers should test for the answer they want. Escape in a Yes/No box
        // counts as a click on No and takes the line below.
        if (box.exec() == -1)
            return QMessageBox::Cancel;
        return box.standardButton(box.clickedButton());
    };
    h.message = [](QWidget* p, QMessageBox::Icon icon, const QString& t, const QString& x) {
        QMessageBox box(icon, t, x, QMessageBox::Ok, p);
        // Messages may carry file names or error texts; without this, Qt would guess the format
        // and could render a '<' as markup.
        box.setTextFormat(Qt::PlainText);
        StyleSheet::DIALOG.apply(&box);
        box.exec();
    };
    h.confirm = [](QWidget* p, const QString& t, const QString& x) {
        MessageBoxInfo box(t, x, p);
        return box.exec() == QDialog::Accepted;
    };
    h.color = [](const QColor& initial, QWidget* p, const QString& t) { return QColorDialog::getColor(initial, p, t); };
    h.delayed_question = [](QWidget* p, const QString& t, const QString& x, int count) {
        // This constructor takes the text before the title, the reverse of the hook's order; both
        // are strings, so a swap would compile.
        DelayedMessageBox box(p, x, t, count);
        // Closing the box any other way than by Yes counts as No.
        return box.exec() == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::No;
    };
    return h;
}

namespace {
// Returns a reference because ScopedHooks writes through it. As a function-local static the table
// is built on the first call, so it is ready even for a caller that runs during static
// initialisation.
Hooks& current()
{
    static Hooks hooks = default_hooks();
    return hooks;
}
}  // namespace

// With the default hook, a cancelled chooser gives an empty list; the single-path choosers below
// give an empty string.
QStringList open_files(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return current().open_files(parent, caption, dir, filter);
}
QString open_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return current().open_file(parent, caption, dir, filter);
}
QString save_file(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    return current().save_file(parent, caption, dir, filter);
}
QString existing_directory(QWidget* parent, const QString& caption, const QString& dir)
{
    return current().existing_directory(parent, caption, dir);
}
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)
{
    return current().question(parent, title, text, buttons, default_button);
}
bool confirm(QWidget* parent, const QString& title, const QString& text)
{
    return current().confirm(parent, title, text);
}
void information(QWidget* parent, const QString& title, const QString& text)
{
    current().message(parent, QMessageBox::Information, title, text);
}
void warning(QWidget* parent, const QString& title, const QString& text)
{
    current().message(parent, QMessageBox::Warning, title, text);
}
void critical(QWidget* parent, const QString& title, const QString& text)
{
    current().message(parent, QMessageBox::Critical, title, text);
}
// With the default hook, cancelling gives an invalid colour, so check isValid() before using it.
QColor color(const QColor& initial, QWidget* parent, const QString& title)
{
    return current().color(initial, parent, title);
}
QMessageBox::StandardButton delayed_question(QWidget* parent, const QString& title, const QString& text, int count)
{
    return current().delayed_question(parent, title, text, count);
}

// The table is copied before the body changes it. Entries are replaced one by one: an outer scope
// that sets `question` and an inner one that sets only `message` are both in force inside the
// inner scope.
ScopedHooks::ScopedHooks(const Hooks& hooks) : saved_(current())
{
    Hooks& h = current();
    if (hooks.open_files) h.open_files = hooks.open_files;
    if (hooks.open_file) h.open_file = hooks.open_file;
    if (hooks.save_file) h.save_file = hooks.save_file;
    if (hooks.existing_directory) h.existing_directory = hooks.existing_directory;
    if (hooks.question) h.question = hooks.question;
    if (hooks.confirm) h.confirm = hooks.confirm;
    if (hooks.message) h.message = hooks.message;
    if (hooks.color) h.color = hooks.color;
    if (hooks.delayed_question) h.delayed_question = hooks.delayed_question;
}

ScopedHooks::~ScopedHooks()
{
    current() = saved_;
}

}  // namespace ui_dialogs
