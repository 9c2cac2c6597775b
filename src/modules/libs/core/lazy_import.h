#pragma once
// A unit of the program that is loaded on its first use: the proxy holds the
// unit's name and its loader, and runs the loader when the unit is first
// needed. The first load is safe from several threads at once (one loads,
// the others wait and get the same unit); a load that fails throws its error
// to the caller, stores nothing, and is tried again on the next use; after a
// successful load every use only reads the stored unit.

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

template <class T>
class LazyImport {
public:
    using Loader = std::function<std::unique_ptr<T>()>;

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
        std::unique_ptr<T> made = loader_();
        if (!made)
            throw std::runtime_error("No module named '" + module_name.toStdString() + "'");
        held_ = std::move(made);
        module_.store(held_.get(), std::memory_order_release);
        return *held_;
    }
    T* operator->() { return &get(); }
    bool is_loaded() const { return module_.load(std::memory_order_acquire) != nullptr; }

    const QString module_name;

private:
    Loader loader_;
    std::mutex mutex_;
    std::unique_ptr<T> held_;
    std::atomic<T*> module_{nullptr};
};
