#pragma once
// Units of the program that are loaded on their first use, and the proxy
// that stands for one until then.
//
// A unit (LazyUnit) offers its members by name; a member is a unit itself,
// as a part of a library is. A proxy is made with a dotted name: on the
// first use it loads the unit named by the first component, takes each
// further component as a member of the unit before it, and keeps the unit it
// reached; every later use only reads it.
//
//     static LazyImport<NumericArrays> np(QStringLiteral("numeric_arrays"));
//     np->normalise_rows(x, n, d);   // the facility is made here, once
//
// Units load by name from the process's table (lazy_units::define), where a
// loaded unit stays for the process: every proxy of that name gets the same
// one. A proxy may instead bring its own loader for its first component.
//
// The first load is safe from several threads at once (one loads, the others
// wait and get the same unit). A load that fails throws its error to the
// caller, stores nothing, and is tried again on the next use; a missing unit
// or member throws MissingMember.

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

class LazyUnit {
public:
    virtual ~LazyUnit() = default;
    // The member of this name, or null when the unit has none. A member
    // belongs to its unit and lives as long as it does.
    virtual LazyUnit* member(const QString& name);
};

// A unit that no loader makes, or a member that a unit does not have.
class MissingMember : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static MissingMember no_unit(const QString& name);
    static MissingMember no_member(const QString& unit, const QString& name);
};

namespace lazy_units {

using Loader = std::function<std::unique_ptr<LazyUnit>()>;

// How the unit `name` (one component) is made. A unit already made stays.
void define(const QString& name, Loader loader);
// The unit `name`, made on the first call; MissingMember when nothing
// defines it, the loader's error when it fails (then tried again next time).
LazyUnit& load(const QString& name);
// Whether the unit `name` has been made in this process.
bool is_loaded(const QString& name);

// The member walk: `first`'s member components[1], that one's
// components[2], ...; MissingMember naming the path walked so far.
LazyUnit& walk(LazyUnit& first, const QStringList& components);

}  // namespace lazy_units

template <class T = LazyUnit>
class LazyImport {
    static_assert(std::is_base_of_v<LazyUnit, T>, "a lazily loaded unit is a LazyUnit");

public:
    using Loader = lazy_units::Loader;

    // The first component comes from the process's table.
    explicit LazyImport(QString module_name) : module_name(std::move(module_name)) {}
    // The first component is made by `loader` and belongs to this proxy.
    LazyImport(QString module_name, Loader loader) : module_name(std::move(module_name)), loader_(std::move(loader)) {}
    LazyImport(const LazyImport&) = delete;
    LazyImport& operator=(const LazyImport&) = delete;

    T& get()
    {
        if (T* unit = module_.load(std::memory_order_acquire))
            return *unit;
        std::lock_guard lock(mutex_);
        if (T* unit = module_.load(std::memory_order_relaxed))
            return *unit;
        const QStringList components = module_name.split(QLatin1Char('.'));
        std::unique_ptr<LazyUnit> made;
        LazyUnit* first = nullptr;
        if (loader_) {
            made = loader_();
            if (!made)
                throw MissingMember::no_unit(components.first());
            first = made.get();
        } else {
            first = &lazy_units::load(components.first());
        }
        auto* unit = dynamic_cast<T*>(&lazy_units::walk(*first, components));
        if (!unit)
            throw std::runtime_error("'" + module_name.toStdString() + "' is not the unit its proxy expects");
        held_ = std::move(made);
        module_.store(unit, std::memory_order_release);
        return *unit;
    }
    T* operator->() { return &get(); }

    // The loaded unit's member of this name (the unit is loaded first);
    // MissingMember when it has none, and the unit stays loaded.
    LazyUnit& member(const QString& name)
    {
        if (LazyUnit* found = get().member(name))
            return *found;
        throw MissingMember::no_member(module_name, name);
    }

    bool is_loaded() const { return module_.load(std::memory_order_acquire) != nullptr; }

    const QString module_name;

private:
    Loader loader_;
    std::mutex mutex_;
    std::unique_ptr<LazyUnit> held_;
    std::atomic<T*> module_{nullptr};
};
