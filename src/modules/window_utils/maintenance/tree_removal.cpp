/*
 * Deletes a path depth first: remove_entry empties a folder by recursion before it removes the
 * folder itself. Listings and removals go through with_retry, which widens the owner's rights
 * after a refusal. The first step that still fails ends the walk, and whatever was removed before
 * it stays removed.
 */
#include "modules/window_utils/maintenance/tree_removal.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

void give_owner_all(const fs::path& folder)
{
    // A failed permission change is not reported; the second attempt brings the error that counts.
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
}

// One attempt, then u+rwx on `folder` and a second attempt.
template <class Op>
bool with_retry(const fs::path& folder, Op op, std::error_code& ec)
{
    ec.clear();
    if (op(ec))
        return true;
    give_owner_all(folder);
    ec.clear();
    return op(ec);
}

bool remove_entry(const fs::path& p, QString* error)
{
    std::error_code ec;
    // Looks at the link itself, so a link to a folder is not descended into.
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            if (error)
                *error = QString::fromStdString(p.string() + ": " + ec.message());
            return false;
        }
        return true;
    }
    if (fs::is_directory(st)) {
        std::vector<fs::path> children;
        const bool listed = with_retry(
            p,
            [&](std::error_code& e) {
                // Drops names from a listing that broke off, or the second attempt would collect
                // them twice.
                children.clear();
                for (fs::directory_iterator it(p, e), end; !e && it != end; it.increment(e))
                    children.push_back(it->path());
                return !e;
            },
            ec);
        if (!listed) {
            if (error)
                *error = QString::fromStdString(p.string() + ": " + ec.message());
            return false;
        }
        for (const fs::path& child : children)
            if (!remove_entry(child, error))
                return false;
    }
    // fs::remove returns false without an error when the entry is already gone, which counts as
    // success.
    const bool removed = with_retry(
        p.parent_path(), [&](std::error_code& e) { return fs::remove(p, e) || !e; }, ec);
    if (!removed && error)
        *error = QString::fromStdString(p.string() + ": " + ec.message());
    return removed;
}

}  // namespace

bool remove_tree(const QString& path, QString* error)
{
    if (path.isEmpty()) {
        if (error)
            *error = QStringLiteral("empty path");
        return false;
    }
    return remove_entry(fs::path(path.toStdString()), error);
}
