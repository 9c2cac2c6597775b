#pragma once
// The search scope of the result filter bar: a drop-down list with one
// tickable entry per library folder. The ticked folders' full paths are kept
// in the setting "selected_search_folder_list", which the search engine reads
// for each search; the control emits no signal of its own.
//
// An empty scope is never left standing: whenever the saved scope is applied
// and none of its folders is still in the library (it is empty, or every
// folder in it has left the library), every folder is ticked and saved. The
// entries follow the library: they are read when the control is built and
// again on each click.

#include "fluent/combo_box.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

class KnowledgeBaseManager;
class SettingChangeValue;

class CategoryButtonSub : public MultiSelectionComboBox
{
    Q_OBJECT
public:
    explicit CategoryButtonSub(QWidget* parent = nullptr);
    ~CategoryButtonSub() override;

    void setup_menu();
    // Slot of clicked(): brings the entries up to date with the library and
    // applies the saved scope to them.
    void update_menu();
    // Slot of selectedIndexesChanged(): saves the ticked folders.
    void select_category_range(const QList<int>& index_list);
    // Ticks the saved scope's folders.
    void _set_select_index();

    // (added, removed): elements of new_list not in old_list, and of old_list
    // not in new_list, each once.
    static std::pair<QStringList, QStringList> find_differences(const QStringList& new_list,
                                                                const QStringList& old_list);
    // Index in folder_list of each given path found there, in the given order.
    QList<int> find_positions(const QStringList& selected_search_folder) const;

    // The full path behind each entry: entry i stands for folder_list[i].
    QStringList folder_list;
    SettingChangeValue* setting_subject = nullptr;
    // Null when the library database could not be opened (logged).
    std::unique_ptr<KnowledgeBaseManager> sql;

private:
    // The library's folder paths; nullopt when the database cannot be read.
    std::optional<QStringList> read_folder_list() const;
    QStringList saved_scope() const;
    void save_scope(const QStringList& scope);

    // Set while a save applies the scope, so a selection change reported
    // from inside it is not saved again.
    bool saving_ = false;
};
