#include "modules/folder_scanner/folder_image_message.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>

#include <algorithm>
#include <cstdint>
#include <cstdio>

const QString CustomFrame::kButtonStyle =
    QStringLiteral("QPushButton { background-color: rgb(170, 0, 255); color: #ffffff; }");
const QString CustomFrame::kUnderlineButtonStyle = QStringLiteral(
    "QPushButton { background-color: transparent; color: rgb(170, 0, 255); text-decoration: underline; border: none; }");

CustomFrame::CustomFrame(QFrame* given) : frame(given ? given : new QFrame)
{
    layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 6, 6, 6);
    // Rows carry margins of their own: a narrow gap between the entries keeps
    // a folder's rows and buttons within the window's default height.
    layout->setSpacing(2);
}

void CustomFrame::add_widget(const QString& type, const QString& content, QBoxLayout* target,
                             const std::function<void()>& callback, const std::optional<QString>& tooltip,
                             const QString& name)
{
    if (!target)
        target = layout;
    QWidget* made = nullptr;
    if (type == QStringLiteral("label")) {
        // File and folder names are shown as they are, never as markup.
        auto* label = new QLabel;
        label->setTextFormat(Qt::PlainText);
        label->setText(content);
        made = label;
        target->addWidget(made);
    } else if (type == QStringLiteral("button") || type == QStringLiteral("underline_button")) {
        auto* button = new QPushButton(content);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(type == QStringLiteral("button") ? kButtonStyle : kUnderlineButtonStyle);
        if (callback)
            QObject::connect(button, &QPushButton::clicked, button, [callback] { callback(); });
        if (tooltip && !tooltip->isEmpty())
            button->setToolTip(*tooltip);
        target->addWidget(button);
        made = button;
    } else if (type == QStringLiteral("hframe")) {
        add_row({}, target);
    } else if (type == QStringLiteral("vspace")) {
        // It takes what is left below the rows and asks for nothing: a
        // height of its own would count in the pane's scrolled height, and a
        // pane that fits the window would show a scroll bar.
        target->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
    }
    if (made && !name.isEmpty())
        widgets.insert(name, made);
}

void CustomFrame::add_item(const RowItem& item, QBoxLayout* target)
{
    if (item.type == QStringLiteral("hframe") && !item.items.empty())
        add_row(item.items, target);
    else
        add_widget(item.type, item.content, target, item.callback, item.tooltip, item.name);
}

void CustomFrame::add_row(const std::vector<RowItem>& items, QBoxLayout* target)
{
    if (!target)
        target = layout;
    auto* row = new QFrame;
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(2, 6, 2, 6);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            row_layout->addStretch();
        add_item(items[i], row_layout);
    }
    // A value too wide to stand beside its caption in the narrow panel (a
    // date and time beside "修改日期：") wraps onto a second line, right
    // aligned, instead of being cut at the panel's edge.
    bool first = true;
    for (int i = 0; i < row_layout->count(); ++i) {
        QWidget* w = row_layout->itemAt(i)->widget();
        if (!w)
            continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && !first) {
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        }
        first = false;
    }
    target->addWidget(row);
}

void CustomFrame::update_label(const QString& name, const QString& text)
{
    auto* label = qobject_cast<QLabel*>(widgets.value(name).data());
    if (!label) {
        std::printf("No QLabel found with name: %s\n", name.toUtf8().constData());
        std::fflush(stdout);
        return;
    }
    label->setText(text);
}

void CustomFrame::clear_widgets()
{
    while (layout->count() > 0) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
}

namespace {
bool is_set(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    return false;
}
bool equals_one(const Json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() == 1;
    return false;
}
} // namespace

QString generate_selection_text(const Json& category_map)
{
    if (category_map.is_null())
        return {};
    QStringList names;
    if (category_map.is_object())
        for (auto it = category_map.begin(); it != category_map.end(); ++it)
            if (equals_one(it.value()))
                names << QString::fromStdString(it.key());
    return QStringLiteral("  已选择的类别：") + names.join(QStringLiteral(", "));
}

FolderInfoSummary get_folder_info(const Json& folder_info, const QString& folder_path)
{
    FolderInfoSummary s{QString(), "", "", "", "", ""};
    const std::string key = folder_path.toStdString();
    if (!folder_info.is_object() || !folder_info.contains(key))
        return s;
    const Json entry = folder_info[key];
    if (!entry.is_object() || !entry.contains("folder_info"))
        return s;
    const Json record = entry["folder_info"];
    if (!record.is_object() || record.empty())
        return s;
    const auto get = [&](const char* k) { return record.contains(k) ? record[k] : Json(); };
    const QString nl = QStringLiteral("\n");
    if (is_set(get("is_imageSearch"))) {
        if (is_set(get("is_mainBody")))
            s.text += QStringLiteral("以图搜图: 是") + nl + generate_selection_text(get("mainBody_select")) + nl;
        else
            s.text += QStringLiteral("以图搜图: 是") + nl + QStringLiteral("  主体识别：否") + nl;
    }
    if (is_set(get("is_face")))
        s.text += QStringLiteral("人脸搜图：是 ") + nl;
    if (is_set(get("is_ocr")))
        s.text += QStringLiteral("以文搜图：是 ") + nl;
    if (is_set(get("is_color")))
        s.text += QStringLiteral("以色搜图：是 ") + nl;
    s.image_total = record.value("image_total", Json(""));
    // What waits is what the folder's last walk found and nothing is stored
    // for yet. The save process keeps both counts up to date after every
    // batch, so this holds during a job and after a stop, a kill or a
    // restart; the record's own pending_image is written only when a job
    // ends normally. Without the counts (no batch stored yet) it is kept.
    const Json total = record.value("image_total", Json());
    const Json processed = record.value("inventory_image", Json());
    if (total.is_number_integer() && processed.is_number_integer())
        s.pending_image = std::max<std::int64_t>(0, total.get<std::int64_t>() - processed.get<std::int64_t>());
    else
        s.pending_image = record.value("pending_image", Json(0));
    s.inventory_image = record.value("inventory_image", Json(""));
    s.indexed_image = record.value("indexed_image", Json(""));
    s.exception_image = record.value("exception_image", Json(""));
    return s;
}
