/*
 * Keeps the process's table of named units and walks dotted names through them. define stores a
 * loader, load runs it on the first request and hands out the same unit from then on, and walk
 * goes from that unit to a member of a member. One recursive mutex guards the table.
 */
#include "modules/libs/core/lazy_import.h"

#include <map>

LazyUnit* LazyUnit::member(const QString&) { return nullptr; }

MissingMember MissingMember::no_unit(const QString& name)
{
    return MissingMember("No module named '" + name.toStdString() + "'");
}

MissingMember MissingMember::no_member(const QString& unit, const QString& name)
{
    return MissingMember("module '" + unit.toStdString() + "' has no attribute '" + name.toStdString() + "'");
}

namespace lazy_units {
namespace {

struct Entry {
    Loader loader;
    std::unique_ptr<LazyUnit> unit;
};

struct Table {
    // Recursive: a loader may load the units it needs.
    std::recursive_mutex mutex;
    std::map<QString, Entry> entries;
};

Table& table()
{
    static Table* t = new Table;  // lives as long as the units handed out
    return *t;
}

}  // namespace

void define(const QString& name, Loader loader)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // A second define before the first load replaces the loader; after the load it changes
    // nothing.
    Entry& e = t.entries[name];
    if (!e.unit)
        e.loader = std::move(loader);
}

LazyUnit& load(const QString& name)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(name);
    if (it == t.entries.end() || (!it->second.unit && !it->second.loader))
        throw MissingMember::no_unit(name);
    // This reference survives a loader that defines or loads other units, as inserting into a
    // std::map moves no entry.
    Entry& e = it->second;
    if (!e.unit) {
        // Runs under the lock, so other threads wait for the result. If it throws, the entry stays
        // unloaded and the next call retries.
        std::unique_ptr<LazyUnit> made = e.loader();
        if (!made)
            throw MissingMember::no_unit(name);
        e.unit = std::move(made);
    }
    return *e.unit;
}

bool is_loaded(const QString& name)
{
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(name);
    return it != t.entries.end() && it->second.unit != nullptr;
}

LazyUnit& walk(LazyUnit& first, const QStringList& components)
{
    LazyUnit* current = &first;
    // For a.b.c, path is "a" while b is looked up and "a.b" while c is, so the error names the
    // unit lacking the member.
    QString path = components.value(0);
    for (qsizetype i = 1; i < components.size(); ++i) {
        LazyUnit* next = current->member(components[i]);
        if (!next)
            throw MissingMember::no_member(path, components[i]);
        current = next;
        path += QLatin1Char('.') + components[i];
    }
    return *current;
}

}  // namespace lazy_units
