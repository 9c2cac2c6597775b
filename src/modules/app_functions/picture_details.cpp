// The picture details panel of both grids: the clicked file's preview,
// palette, name and facts, and its buttons (recognised text, search with it,
// export, copy the path). The file and its thumbnail are read off the GUI
// thread; a read for an older click is dropped.
#include "modules/app_functions/app_functions.h"
#include "platform/thread_post.h"
#include "modules/app_functions/controller_util.h"
#include "modules/app_functions/details_panes.h"
#include "modules/app_functions/file_export.h"
#include "modules/app_functions/view_bridge.h"

#include "app/main_window.h"
#include "fluent/message_box.h"
#include "modules/folder_scanner/folder_image_message.h"
#include "modules/forms/main_form.h"
#include "modules/libs/core/item_info.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/settings/json_util.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

using namespace controller;
using oriventa::console_line;

namespace details_panes {

// Fills and empties the details panes of the library and results grids, and runs the buttons
// placed in them. A click stores its path as the pane's subject, raises the view's counter in
// details_click and sends the read to a pool thread; the posted result is used only while that
// counter is unchanged. pane() looks the widgets up afresh, so a Pane is a set of borrowed
// pointers, and a null frame means there is no form to work on. The buttons act on the path or
// texts captured when the pane was filled, not on the current subject.
Pane pane(MainWindow& window, AppFunctions::DetailsView view)
{
    Pane p;
    if (!window.ui)
        return p;
    Ui_MainWindow& ui = *window.ui;
    const bool results = view == AppFunctions::DetailsView::Results;
    p.frame = results ? ui.frame_4 : ui.image_info_frame;
    p.picture = results ? ui.image_show_label_2 : ui.image_show_label;
    p.name = results ? ui.image_name_label_2 : ui.image_name_label;
    p.caption = results ? ui.image_info_label_2 : ui.image_info_label;
    p.panel = results ? window.custom_frame_2.get() : window.custom_frame.get();
    // A file name may look like HTML, which QLabel's default AutoText would render; plain text
    // shows it literally.
    for (QLabel* label : {p.name, p.caption})
        label->setTextFormat(Qt::PlainText);
    ui.creditsLabel->setTextFormat(Qt::PlainText);
    return p;
}

void set_name(const Pane& pane, const QString& name)
{
    pane.name->setText(name);
    // A tooltip has no text format to set, so the name goes through tooltip_text here, while the
    // label takes it unchanged.
    pane.name->setToolTip(tooltip_text(name));
}

namespace {
// Dynamic property on the pane's frame. The path is kept with the widget, so two Pane values built
// for the same view read the same subject.
const char* const kSubject = "details_subject";
}

// A property that was not set gives an invalid QVariant, whose text is empty: no frame, no click
// so far and a cleared pane all read as an empty path.
QString subject(const Pane& pane)
{
    return pane.frame ? pane.frame->property(kSubject).toString() : QString();
}

void set_subject(const Pane& pane, const QString& path)
{
    if (pane.frame)
        pane.frame->setProperty(kSubject, path);
}

// Leaves the click counter and creditsLabel alone. A read still under way would therefore fill the
// pane again; a caller that wants it dropped raises the counter first, as forget() does.
void clear(MainWindow& window, AppFunctions::DetailsView view)
{
    const Pane p = pane(window, view);
    if (!p.frame)
        return;
    set_subject(p, QString());
    p.picture->clear();
    set_name(p, QString());
    p.caption->clear();
    if (p.panel)
        p.panel->clear_widgets();
    view_bridge::set_swatches(window, view, Json());
}

void forget(MainWindow& window, AppFunctions::DetailsView view)
{
    const Pane p = pane(window, view);
    if (!p.frame)
        return;
    // A read under way for this view now carries an older number, so its result is dropped when it
    // arrives.
    ++window.details_click[view == AppFunctions::DetailsView::Results ? 0 : 1];
    const QString shown = subject(p);
    // creditsLabel is shared by both views, so it is emptied only when it shows this pane's path.
    // The subject has to be read before clear(), which wipes it.
    if (!shown.isEmpty() && window.ui->creditsLabel->text() == shown)
        window.ui->creditsLabel->clear();
    clear(window, view);
}

} // namespace details_panes

namespace {

using details_panes::Pane;

// Index into details_click: results 0, library 1. forget() writes the same mapping out by hand, so
// the two have to change together.
int pane_index(AppFunctions::DetailsView view)
{
    return view == AppFunctions::DetailsView::Results ? 0 : 1;
}

QString export_start_folder()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // The desktop location can be empty or name a folder that does not exist; the dialog then
    // starts in the home folder.
    return !desktop.isEmpty() && QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
}

// Null, an empty list, an empty object and an empty string all count as no text. A number or a
// boolean does not, and goes on to ocr_texts(), which throws.
bool is_empty_value(const Json& value)
{
    return value.is_null() || (value.is_array() && value.empty()) || (value.is_object() && value.empty())
           || (value.is_string() && value.get<std::string>().empty());
}

// The texts of the recognised-text entries (box, text, confidence), in order.
QStringList ocr_texts(const Json& value)
{
    if (!value.is_array())
        throw std::runtime_error("识别结果不是列表");
    QStringList texts;
    for (const Json& entry : value) {
        // The size is checked before entry[1] is read. One malformed entry throws and gives up the
        // whole list; it is not skipped.
        if (!entry.is_array() || entry.size() < 2)
            throw std::runtime_error("识别结果的条目没有文字");
        if (!entry[1].is_string())
            throw std::runtime_error("识别结果的文字不是文本");
        texts << QString::fromStdString(entry[1].get<std::string>());
    }
    return texts;
}

// Appends rows without removing old ones: item_click_image has emptied the panel beforehand, and a
// second call without that would double them.
void show_details(MainWindow& window, AppFunctions::DetailsView view, const QString& path, const QImage& picture,
                  const Json& info)
{
    const Pane pane = details_panes::pane(window, view);
    if (!pane.frame || !pane.panel)
        return;
    // QPixmap belongs to the GUI thread, which is why the pool thread hands over a QImage.
    pane.picture->setPixmap(QPixmap::fromImage(picture));
    details_panes::set_name(pane, display_name(path));
    pane.caption->setText(QStringLiteral("图片信息"));

    const QString update_time = json_text(info, "update_time");
    const QString file_size = json_text(info, "file_size");
    const QString resolution = json_text(info, "resolution");
    const QString type = json_text(info, "type");
    const Json palette = info.value("palette", Json());
    const bool results = view == AppFunctions::DetailsView::Results;
    // The key is tested first because a const lookup of a missing one is not allowed. Either
    // default counts as empty in show_ocr_message.
    const Json ocr = info.contains("ocr_results") ? info["ocr_results"] : (results ? Json::object() : Json::array());
    console_line(QStringLiteral("palette_ocr_results ") + QString::fromStdString(palette.dump()) + QLatin1Char(' ')
                 + QString::fromStdString(ocr.dump()));
    view_bridge::set_swatches(window, view, palette);

    MainWindow* w = &window;
    CustomFrame& panel = *pane.panel;
    using details_panes::item;
    const QString label = QStringLiteral("label");
    panel.add_row({item(label, QStringLiteral("类型：")), item(label, type)});
    panel.add_row({item(label, QStringLiteral("大小：")), item(label, file_size)});
    panel.add_row({item(label, QStringLiteral("分辨率：")), item(label, resolution)});
    // Of a text such as "2024-05-01 12:34:56" the first 16 characters are "2024-05-01 12:34".
    panel.add_row({item(label, QStringLiteral("修改日期：")), item(label, update_time.left(16))});
    panel.add_row({item(label, QStringLiteral("文本信息：")),
                   item(QStringLiteral("underline_button"), QStringLiteral("查看"), [w, view, ocr] {
                       // The view and the texts are captured by value: info is gone by the time
                       // the button is clicked.
                       guarded(QStringLiteral("show_ocr_message: "),
                               [&] { AppFunctions::show_ocr_message(*w, view, ocr); });
                   })});
    panel.add_widget(QStringLiteral("button"), QStringLiteral("以图搜图"), nullptr, [w, path] {
        guarded(QStringLiteral("gallery_search_image: "), [&] { AppFunctions::gallery_search_image(*w, path); });
    });
    panel.add_widget(QStringLiteral("button"), QStringLiteral("导出图片"), nullptr, [w, path] {
        guarded(QStringLiteral("on_button_clicked1: "), [&] { AppFunctions::on_button_clicked1(*w, path); });
    });
    panel.add_widget(QStringLiteral("button"), QStringLiteral("复制路径"), nullptr, [w, path] {
        guarded(QStringLiteral("on_button_clicked: "), [&] { AppFunctions::on_button_clicked(*w, path); });
    });
    panel.add_widget(QStringLiteral("vspace"));
    // The same path as the subject, which lets forget() recognise the label's text as this pane's.
    window.ui->creditsLabel->setText(path);
}

} // namespace

void AppFunctions::item_click_image(MainWindow& window, DetailsView view, const QVariantMap& record)
{
    const Pane pane = details_panes::pane(window, view);
    if (!pane.frame)
        return;
    pane.frame->setFixedWidth(200);
    const QString path = record.value(QStringLiteral("imagePath")).toString();
    console_line(QStringLiteral("item_click_image ") + path);
    // Set before the read starts, so a pane whose details are still on their way can already be
    // matched by its path.
    details_panes::set_subject(pane, path);
    // The old rows hold buttons for the previous file, so they go at once; picture and name stay
    // until the read ends.
    if (pane.panel)
        pane.panel->clear_widgets();
    view_bridge::set_swatches(window, view, Json());

    // Click A takes 1 and click B takes 2: when A's read arrives late, 1 differs from 2 and it is
    // dropped.
    const quint64 click = ++window.details_click[pane_index(view)];
    const Json click_record = variant_to_json(QVariant(record));
    QPointer<MainWindow> guard(&window);
    // The thumbnail's record and the preview are read on a pool thread: a
    // file without thumbnail is decoded there, never on the GUI thread.
    oriventa::start_in_pool(QThreadPool::globalInstance(), [guard, view, click, path, click_record] {
        QImage picture;
        Json info;
        QString error;
        try {
            auto loaded = image_show_info_image(click_record);
            picture = std::move(loaded.first);
            info = std::move(loaded.second);
        } catch (const std::exception& e) {
            // The error travels as text to the GUI thread, where the logger and the pane are used.
            error = error_text(e);
        }
        oriventa::post_to(qApp, [guard, view, click, path, picture, info, error] {
            if (!guard || guard->details_click[pane_index(view)] != click)
                return;
            MainWindow& w = *guard;
            if (!error.isEmpty()) {
                w.logger->error(QStringLiteral("item_click_image ") + path + QStringLiteral(": ") + error);
                // Reached only for the current click, so the failure of an older read cannot empty
                // a newer file's pane.
                details_panes::clear(w, view);
                return;
            }
            guarded(QStringLiteral("item_click_image "), [&] { show_details(w, view, path, picture, info); });
        });
    });
}

void AppFunctions::on_button_clicked(MainWindow& window, const QString& path)
{
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(path);
    success_bar(window, QStringLiteral("复制成功"), QString(), InfoBarPosition::TOP, 2000, false);
}

void AppFunctions::on_button_clicked1(MainWindow& window, const QString& path)
{
    const QString folder = ui_dialogs::existing_directory(&window, QStringLiteral("选择文件夹"), export_start_folder());
    if (folder.isEmpty()) {
        message_box(window, QStringLiteral("警告"), QStringLiteral("请选择要导出的文件夹"));
        return;
    }
    // Checked after the dialog, since the file may disappear while the dialog is open.
    if (!QFileInfo::exists(path)) {
        message_box(window, QStringLiteral("警告"), path + QStringLiteral("不存在"));
        return;
    }
    QPointer<MainWindow> guard(&window);
    // The copy runs on a thread of the application's: a large video never
    // holds the window, and the copy ends even when the window goes.
    QThread* copier = QThread::create([guard, path, folder] {
        const file_export::Result result = file_export::copy_to_folder(path, folder);
        oriventa::post_to(qApp, [guard, path, result] {
            if (!guard)
                return;
            // A successful copy shows no message here; a failure is both logged and shown.
            if (!result.ok) {
                guard->logger->error(QStringLiteral("on_button_clicked1: ") + result.error + QStringLiteral(" (")
                                     + result.detail + QLatin1Char(')'));
                error_bar(*guard, QStringLiteral("导出失败"), result.error, InfoBarPosition::TOP, -1);
            }
        });
    });
    // QThread::create leaves the thread to its caller, so it is handed over before it starts.
    BackgroundJobs::instance().adopt_thread(copier);
    copier->start();
}

// The views differ. The library ignores an empty value and reports a malformed one; the results
// page says that nothing was recognised for an empty value and ignores a malformed one.
void AppFunctions::show_ocr_message(MainWindow& window, DetailsView view, const Json& ocr_results)
{
    const bool library = view == DetailsView::Library;
    if (library && is_empty_value(ocr_results))
        return;
    QString joined;
    try {
        joined = is_empty_value(ocr_results) ? QString() : ocr_texts(ocr_results).join(QLatin1Char(' '));
    } catch (const std::exception& e) {
        if (library)
            error_bar(window, QStringLiteral("解析失败"), error_text(e), InfoBarPosition::TOP, 200000, true);
        return;
    }
    // Entries may hold nothing but blanks: "" and " " join to two spaces, which count as no text.
    if (joined.trimmed().isEmpty()) {
        // Nothing to copy: whatever the user had on the clipboard stays there.
        InfoBar::info(QStringLiteral("没有识别到文字"), QStringLiteral("这张图片中没有识别出文字，剪贴板未改变"),
                      bar_options(&window, InfoBarPosition::TOP, 2000, false));
        return;
    }
    if (QClipboard* clipboard = QApplication::clipboard())
        clipboard->setText(joined);
    success_bar(window, QStringLiteral("复制成功"), joined, InfoBarPosition::TOP, 2000, false);
}
