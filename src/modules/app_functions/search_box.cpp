// The search row of the top bar (mode button with its menu, search box) and
// the subject controls (picture-search popup, subject-category button and
// switch).
#include "modules/app_functions/app_functions.h"
#include "modules/app_functions/controller_util.h"

#include "app/main_window.h"
#include "fluent/buttons.h"
#include "fluent/round_menu.h"
#include "fluent/switch_buttonn.h"
#include "fluent/theme.h"
#include "modules/forms/main_form.h"
#include "modules/libs/log/console_line.h"
#include "modules/ui_manager/search_widgets/main_body_select_button_main.h"
#include "modules/ui_manager/search_widgets/picture_search_settings.h"
#include "modules/ui_manager/search_widgets/search_picture_line_edit.h"

#include <QHBoxLayout>

using namespace controller;

namespace {

// Builds the search controls from one table and turns the user's input into search calls.
// init_search_lineEdit fills the menu from kModes and wires the box; process_trigger looks the
// picked entry up in the same table and switches button text, placeholder and search_state
// together. That state is what keyword_search later sends as the request kind.
// init_button_main_body needs the box's search button, so it has to run after
// init_search_lineEdit. The popup it makes is opened through clicked_main_body_button.
struct SearchMode {
    const char* entry;        // menu entry
    const char* button;       // mode button text
    const char* placeholder;  // placeholder of the box
    const char* state;        // search_state
};

// The menu in its order; the two video entries set nothing.
const SearchMode kModes[] = {
    {"文字描述搜图", "描述搜图", "请输入一段描述该图片的文字，如：戴着眼镜的猫", "description"},
    {"图片内文字搜图", "文字搜图", "请输入在该图片内相同的文字", "ocr"},
    {"文件名搜图", "文件名搜图", "请输入该图片的文件名", "filename"},
    {"文字描述搜视频", nullptr, nullptr, nullptr},
    {"搜视频内字幕", nullptr, nullptr, nullptr},
};

} // namespace

void AppFunctions::init_search_lineEdit(MainWindow& window)
{
    oriventa::ScopedTiming timing("init_search_lineEdit");
    MainWindow* w = &window;
    // The starting mode is row 0 of kModes. State, button text and placeholder are set separately
    // here, so a change of the first row has to reach all three.
    window.search_state = QStringLiteral("description");
    // The menu and the row are made in the dark theme.
    setTheme(Theme::DARK);
    auto* menu = new RoundMenu(&window);
    for (const SearchMode& mode : kModes)
        menu->addAction(new Action(QString::fromUtf8(mode.entry), menu));
    window.menu = menu;
    // A pick arrives as the action itself, and its text is the only link back to the table row.
    QObject::connect(menu, &QMenu::triggered, &window, [w](QAction* action) {
        guarded(QStringLiteral("process_trigger: "), [&] { process_trigger(*w, action); });
    });

    auto* box = new SearchPictureLineEdit(&window);
    window.search_picture_line_edit = box;
    auto* mode_button = new DropDownPushButton(QStringLiteral("描述搜图"), &window);
    window.transparentDropDownPushButton = mode_button;
    box->setPlaceholderText(QString::fromUtf8(kModes[0].placeholder));
    mode_button->setMenu(menu);
    auto* row = new QHBoxLayout;
    row->addWidget(mode_button);
    row->addWidget(box);
    window.ui->frame_2->setLayout(row);
    window.horizontalLayout_search2 = row;
    box->setMinimumWidth(350);
    box->setClearButtonEnabled(true);

    // The popup does not exist yet at this point. The handler looks it up on the window when the
    // signal comes, so connecting early is fine.
    QObject::connect(box, &SearchPictureLineEdit::editSignal, &window, [w] {
        guarded(QStringLiteral("clicked_main_body_button: "),
                [&] { clicked_main_body_button(*w, QStringLiteral("pictureSearch")); });
    });
    QObject::connect(box, &SearchPictureLineEdit::searchSignal, &window, [w] {
        guarded(QStringLiteral("keyword_search: "), [&] { keyword_search(*w); });
    });
}

// Entries are matched by their full text, so two rows must not share one. Picking "文件名搜图" reaches
// the third row and sets the state to "filename".
void AppFunctions::process_trigger(MainWindow& window, QAction* action)
{
    if (!action)
        return;
    const QString text = action->text();
    for (const SearchMode& mode : kModes) {
        // A row without a state also has null button and placeholder texts, so it is skipped
        // before those are read. Picking a video entry therefore runs through the whole table and
        // leaves the previous mode in force.
        if (!mode.state || text != QString::fromUtf8(mode.entry))
            continue;
        if (window.transparentDropDownPushButton)
            window.transparentDropDownPushButton->setText(QString::fromUtf8(mode.button));
        if (window.search_picture_line_edit)
            window.search_picture_line_edit->setPlaceholderText(QString::fromUtf8(mode.placeholder));
        window.search_state = QString::fromUtf8(mode.state);
        return;
    }
}

void AppFunctions::init_button_main_body(MainWindow& window)
{
    oriventa::ScopedTiming timing("init_button_main_body");
    try {
        // The throw lands in the catch below: without the box the failure is logged and neither
        // the popup nor the subject control is made.
        if (!window.search_picture_line_edit)
            throw std::runtime_error("the search box was not built");
        MainWindow* w = &window;
        auto* popup = new GetPictureSearchSettings(&window, window.search_picture_line_edit->searchButton,
                                                   window.ui->TransparentDropDownPushButton_mainBody,
                                                   window.ui->switch_button);
        popup->setParent(&window);
        window.main_body_select_button_line = popup;
        QObject::connect(popup, &GetPictureSearchSettings::add_images_to_search, &window, [w] {
            guarded(QStringLiteral("add_images_search: "), [&] { add_images_search(*w); });
        });
        // Shares the category button and the switch with the popup above; both controls are handed
        // the same two widgets.
        auto* subject = new MainBodySelectButtonMain(&window, window.ui->TransparentDropDownPushButton_mainBody,
                                                     window.ui->switch_button);
        subject->setParent(&window);
        window.main_body_select_button_main = subject;
        // A change of the subject settings searches again with the query
        // pictures of the last picture search; the engine reads the settings.
        QObject::connect(subject, &MainBodySelectButtonMain::main_body_select_result, &window, [w](const QVariantList&) {
            // Before the first picture search there are no stored pictures, and search_images then
            // returns without sending a request.
            guarded(QStringLiteral("search_images: "), [&] { search_images(*w); });
        });
    } catch (const std::exception& e) {
        window.logger->error(QStringLiteral("init_button_main_body: ") + error_text(e));
    }
}

void AppFunctions::clicked_main_body_button(MainWindow& window, const QString& key)
{
    // Other keys are ignored. The popup pointer is still null when init_button_main_body has not
    // run or has failed, and the click then does nothing.
    if (key == QStringLiteral("pictureSearch") && window.main_body_select_button_line)
        window.main_body_select_button_line->show_main_body_select_window();
}
