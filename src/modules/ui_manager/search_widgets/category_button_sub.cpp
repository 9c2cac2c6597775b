/*
 * Keeps three things in step: the library's folder paths, the entries of the drop-down list and
 * the saved scope. An entry is tied to its path by index alone, so folder_list and the entries
 * have to change together and in the same order. The constructor reads the folders, fills the list
 * and applies the saved scope. After that a click refreshes the entries and applies the scope
 * again, while a change of ticks is saved first and then applied. Signal blockers and saving_ keep
 * the applying step from being taken for a new choice.
 */
#include "modules/ui_manager/search_widgets/category_button_sub.h"

#include "fluent/style_sheet.h"
#include "modules/db_manager/database_client.h"
#include "modules/libs/core/thumbnail_paths.h"
#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/settings/setting_change_value.h"

#include <QSet>
#include <QSignalBlocker>

namespace {

const char* const kScopeKey = "selected_search_folder_list";

// Keeps the order of the text entries and skips the others: ["a", 3, "b"] gives a, b. A value that
// is not a list gives an empty result.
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

QString index_text(const QList<int>& indexes)
{
    QStringList parts;
    for (int i : indexes)
        parts.append(QString::number(i));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

CategoryButtonSub::CategoryButtonSub(QWidget* parent) : MultiSelectionComboBox(parent)
{
    setMaximumSize(500, 50);
    setPlaceholderText(QStringLiteral("请选择搜索范围"));
    // Has to be set before setup_menu(), which reads the saved scope through it.
    setting_subject = &SettingChangeValueFactory::create_setting_change_value();
    setDisplayMode(MultiSelectionDisplayMode::DELIMITER);
    // A failed open leaves sql null and the control is still built; read_folder_list() then
    // answers nullopt.
    try {
        sql = std::make_unique<KnowledgeBaseManager>();
    } catch (const std::exception& error) {
        logger().error(QStringLiteral("CategoryButtonSub: ") + QString::fromUtf8(error.what()));
    }
    folder_list = read_folder_list().value_or(QStringList());
    setup_menu();
    const QString sheet = QStringLiteral("ComboBox{background-color: transparent; border: none;}");
    setCustomStyleSheet(this, sheet, sheet);
    connect(this, &ComboBox::clicked, this, &CategoryButtonSub::update_menu);
}

// Defined here because unique_ptr needs the complete KnowledgeBaseManager, which the header only
// declares.
CategoryButtonSub::~CategoryButtonSub() = default;

// Keeps two cases apart: an answer without the folder key is a library with no folders, while
// nullopt means nothing is known. update_menu() relies on this, as an empty list would make it
// remove every entry.
std::optional<QStringList> CategoryButtonSub::read_folder_list() const
{
    if (!sql)
        return std::nullopt;
    try {
        const Json folders = sql->get_all_folder();
        const auto it = folders.find("quenra_folder_list");
        return it == folders.end() ? QStringList() : json_texts(*it);
    } catch (const std::exception& error) {
        logger().error(QStringLiteral("CategoryButtonSub: ") + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

// A setting that is not a list reads as an empty scope, which _set_select_index() turns into every
// folder.
QStringList CategoryButtonSub::saved_scope() const
{
    return json_texts(setting_subject->get_value(kScopeKey));
}

void CategoryButtonSub::save_scope(const QStringList& scope)
{
    Json list = Json::array();
    for (const QString& path : scope)
        list.push_back(path.toStdString());
    setting_subject->set_value(kScopeKey, list);
}

// Meant to run once: another call would append the names again and connect the slot a second time.
void CategoryButtonSub::setup_menu()
{
    oriventa::console_line(QStringLiteral("setup_menu ") + folder_list.join(QStringLiteral(", ")));
    QStringList names;
    for (const QString& path : std::as_const(folder_list))
        names.append(get_file_name(path));
    {
        const QSignalBlocker blocker(this);
        addItems(names);
    }
    connect(this, &MultiSelectionComboBox::selectedIndexesChanged, this, &CategoryButtonSub::select_category_range);
    _set_select_index();
}

// With folder_list [A, B, C], a saved scope [C, X] ticks index 2 and leaves X in the setting. A
// saved [X] finds nothing, so [A, B, C] is saved and 0, 1, 2 are ticked. With no folders at all,
// the ticks and the caption are left as they are.
void CategoryButtonSub::_set_select_index()
{
    QStringList scope = saved_scope();
    oriventa::console_line(QStringLiteral("set_button_text ") + scope.join(QStringLiteral(", ")));
    QList<int> positions = find_positions(scope);
    // A scope none of whose folders is still in the library would leave
    // nothing to search: it counts as empty, that is as every folder.
    if (positions.isEmpty()) {
        scope = folder_list;
        save_scope(scope);
        positions = find_positions(scope);
    }
    oriventa::console_line(QStringLiteral("set_button_text ") + index_text(positions));
    if (positions.isEmpty())
        return;
    // Without the blocker, ticking by code on a click would reach select_category_range() and be
    // saved as a choice.
    const QSignalBlocker blocker(this);
    setSelectedIndexes(positions);
    updateButtonText(QStringLiteral("搜索范围"));
}

// Maps indexes to paths: [0, 2] over [A, B, C] saves [A, C]. Unticking the last entry saves an
// empty scope, which _set_select_index() then replaces with every folder, so all ticks come back.
void CategoryButtonSub::select_category_range(const QList<int>& index_list)
{
    if (saving_)
        return;
    saving_ = true;
    oriventa::console_line(QStringLiteral("Triggered with index_list: ") + index_text(index_list));
    QStringList selected;
    for (int i : index_list)
        if (i >= 0 && i < folder_list.size())
            selected.append(folder_list.at(i));
    save_scope(selected);
    oriventa::console_line(QStringLiteral("Selected: ") + selected.join(QStringLiteral(", ")));
    _set_select_index();
    saving_ = false;
}

void CategoryButtonSub::update_menu()
{
    const std::optional<QStringList> current = read_folder_list();
    if (!current)
        return;  // the database could not be read: everything stays as it was
    // The comparison also sees order, but a mere reordering gives no differences and the entries
    // stay where they are.
    if (*current != folder_list) {
        const auto [added, removed] = find_differences(*current, folder_list);
        // Entries change without reporting selections: a refresh is not the
        // user's choice and saves nothing.
        const QSignalBlocker blocker(this);
        for (const QString& path : removed) {
            // Looked up afresh for each path, since every removal shifts the indexes behind it.
            const int i = folder_list.indexOf(path);
            if (i < 0)
                continue;
            folder_list.removeAt(i);
            removeItem(i);
        }
        // New folders go to the end, whatever their place in the library: [A, B, C] against a
        // current [C, D, A] becomes [A, C, D].
        for (const QString& path : added) {
            folder_list.append(path);
            addItem(get_file_name(path));
        }
    }
    // Runs even when the folders are unchanged, so a scope saved elsewhere shows too. A newly
    // added folder stays unticked unless the scope falls back to every folder.
    _set_select_index();
}

// The sets answer membership while the lists give the order of the results. New [B, C, C] against
// old [A, B] gives added [C] and removed [A].
std::pair<QStringList, QStringList> CategoryButtonSub::find_differences(const QStringList& new_list,
                                                                       const QStringList& old_list)
{
    const QSet<QString> new_set(new_list.begin(), new_list.end());
    const QSet<QString> old_set(old_list.begin(), old_list.end());
    QStringList added;
    QStringList removed;
    QSet<QString> seen;
    for (const QString& path : new_list)
        if (!old_set.contains(path) && !seen.contains(path)) {
            added.append(path);
            seen.insert(path);
        }
    seen.clear();
    for (const QString& path : old_list)
        if (!new_set.contains(path) && !seen.contains(path)) {
            removed.append(path);
            seen.insert(path);
        }
    return {added, removed};
}

// The result follows the scope and is not sorted: [C, A] over [A, B, C] gives [2, 0].
QList<int> CategoryButtonSub::find_positions(const QStringList& selected_search_folder) const
{
    QList<int> positions;
    for (const QString& path : selected_search_folder) {
        const int i = folder_list.indexOf(path);
        if (i >= 0)
            positions.append(i);
    }
    return positions;
}
