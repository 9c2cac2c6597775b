/*
 * Extends the line edit with a camera and a search button, relays the button clicks as signals and
 * lets picture pastes pass by. It can also offer completions from a stored history:
 * init_completer() loads the list from the setting into `stands`, and add_to_history() changes
 * that list, writes it back and refreshes the completer. init_completer() has to run first, since
 * add_to_history() writes out whatever `stands` holds and would otherwise replace the stored
 * history with a list of one.
 */
#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"

#include "fluent/fluent_icon.h"
#include "fluent/style_sheet.h"
#include "fluent/theme.h"
#include "modules/libs/log/console_line.h"
#include "modules/settings/setting_change_value.h"

#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QKeyEvent>
#include <QMimeData>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QStringListModel>

namespace {

// Anything but an array gives an empty list, and entries that are not strings are skipped, so
// get<std::string>() cannot throw on a wrong type.
QStringList json_texts(const Json& value)
{
    QStringList texts;
    if (!value.is_array())
        return texts;
    for (const Json& entry : value)
        if (entry.is_string())
            texts.append(QString::fromStdString(entry.get<std::string>()));
    return texts;
}

}  // namespace

SearchPictureLineEdit::SearchPictureLineEdit(QWidget* parent)
    : LineEdit(parent), editButton(nullptr), searchButton(nullptr)
{
    setTheme(Theme::DARK);

    editButton = new LineEditButton(FluentIcon::CAMERA.icon(), this);
    searchButton = new PrimaryPushButton(QStringLiteral("搜索"), this);
    const QString white = QStringLiteral("PushButton{color: white}");
    setCustomStyleSheet(searchButton, white, white);

    hBoxLayout->addWidget(editButton, 0, Qt::AlignRight);
    hBoxLayout->addWidget(searchButton, 0, Qt::AlignRight);

    setClearButtonEnabled(true);
    // Follows setClearButtonEnabled(), whose own margin of 28 + 30 = 58 it replaces.
    setTextMargins(0, 0, 59, 0);

    setting_change_value = &SettingChangeValueFactory::create_setting_change_value();

    connect(editButton, &QToolButton::clicked, this, &SearchPictureLineEdit::editSignal);
    connect(clearButton, &QToolButton::clicked, this, &SearchPictureLineEdit::clearSignal);
    connect(searchButton, &QPushButton::clicked, this, &SearchPictureLineEdit::searchSignal);
}

void SearchPictureLineEdit::setClearButtonEnabled(bool enable)
{
    _isClearButtonEnabled = enable;
    setTextMargins(0, 0, 28 * int(enable) + 30, 0);
    updateClearButton();
}

void SearchPictureLineEdit::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        const QMimeData* data = QApplication::clipboard()->mimeData();
        // A clipboard that holds text beside the picture still pastes into the box. ignore()
        // leaves the key unaccepted, so Qt offers it to the parent widget, and the return keeps
        // the base class from consuming it.
        if (data && data->hasImage() && !data->hasText()) {
            event->ignore();
            return;
        }
    }
    LineEdit::keyPressEvent(event);
}

void SearchPictureLineEdit::init_completer()
{
    stands = json_texts(setting_change_value->get_value("stands"));
    // New entries are appended, so the newest stand at the end: of 45 stored texts, mid(5) keeps
    // the last 40.
    if (stands.size() > kHistoryLength)
        stands = stands.mid(stands.size() - kHistoryLength);
    // The completer is made once; a repeated call just reloads the list and its model.
    if (!completer1) {
        completer1 = new QCompleter(stands, this);
        completer1->setCaseSensitivity(Qt::CaseInsensitive);
        completer1->setMaxVisibleItems(10);
        setCompleter(completer1);
    }
    update_completer_model();
}

void SearchPictureLineEdit::add_to_history(const QString& text)
{
    // A repeated text keeps its old place instead of moving to the end. The comparison is
    // case-sensitive, unlike the completer's, so "Cat" and "cat" are two entries.
    if (text.isEmpty() || stands.contains(text))
        return;
    stands.append(text);
    while (stands.size() > kHistoryLength)
        stands.removeFirst();
    Json list = Json::array();
    for (const QString& entry : std::as_const(stands))
        list.push_back(entry.toStdString());
    setting_change_value->set_value("stands", list);
    update_completer_model();
}

void SearchPictureLineEdit::update_completer_model()
{
    // The completer is the parent of each model, and QCompleter deletes a previous model it is the
    // parent of, so replaced models do not pile up.
    if (completer1)
        completer1->setModel(new QStringListModel(stands, completer1));
    oriventa::console_line(QStringLiteral("update_completer_model ") + stands.join(QStringLiteral(", ")));
}

GlobalClickFilter::GlobalClickFilter(SearchPictureLineEdit* line_edit) : QObject(line_edit), line_edit(line_edit) {}

bool GlobalClickFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && line_edit) {
        // The press may be aimed at another widget, and its own position would be relative to that
        // one; the global cursor position can be mapped into the box whatever `watched` is.
        const QPoint local = line_edit->mapFromGlobal(QCursor::pos());
        if (!line_edit->rect().contains(local)) {
            line_edit->clearFocus();
            line_edit->setFixedWidth(400);
        }
    }
    // The press is not consumed, so the widget under the pointer still gets its click.
    return QObject::eventFilter(watched, event);
}
