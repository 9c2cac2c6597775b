// The checks a start makes before it acts on a move's journal, and the mark
// they rest on. Each judges an entry by what it is (its device, inode, size,
// times, bytes or link target), never by its path alone.
#include "relocation_checks.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace relocation::files {

using ::files::Kind;

// Whole nanoseconds let two times be compared exactly as integers: 2 s and 5 ns become 2000000005.
std::int64_t ns_of(const struct timespec& t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The device is read from the folder as it stands now. When it is missing or not a folder,
// `present` stays false and no file can then pass as a renamed original.
OldRoot old_root_of(const fs::path& old_root)
{
    OldRoot r;
    struct stat st {};
    if (::stat(old_root.c_str(), &st) == 0 && ::files::kind_of(st.st_mode) == Kind::Folder) {
        r.present = true;
        r.dev = st.st_dev;
    }
    return r;
}

namespace {

// The birth time of what `at` names, in nanoseconds; -1 when the file
// system keeps none (or it cannot be asked).
std::int64_t born_ns(const Place& at)
{
    if (!at.reached())
        return -1;
    struct statx sx {};
    // The call can succeed without giving a birth time. Only the returned mask tells whether
    // stx_btime was filled in.
    if (::statx(at.fd(), at.c_name(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return -1;
    return std::int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

// The listed file's device, inode and size, whatever its time.
bool same_file_but_time(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded)
{
    // A rename within one file system keeps device and inode, which is what makes a moved file
    // recognizable. A file copied across file systems has a new inode and is told by its checksum
    // or its bytes instead.
    return e.kind == Entry::File && recorded.identified() && e.identified && old.present &&
           ::files::kind_of(st.st_mode) == Kind::Regular && st.st_dev == old.dev &&
           static_cast<std::uint64_t>(st.st_ino) == e.ino && static_cast<std::uintmax_t>(st.st_size) == e.size;
}

// A changed modification time is accepted only when the file is provably older than the mark. An
// inode number freed during the move can be given to a new file, but that file is born later. With
// marked_ns 1000, a birth at 900 passes and one at 1000 does not. An entry listed without a time
// passes at once.
bool time_borne_out(const Entry& e, const struct stat& st, const Manifest& recorded, const Place* at)
{
    if (!e.timed || ns_of(st.st_mtim) == e.mtime_ns)
        return true;
    if (!at || recorded.marked_ns < 0)
        return false;
    const std::int64_t born = born_ns(*at);
    return born >= 0 && born < recorded.marked_ns;
}

} // namespace

// Without `at` the birth time cannot be asked, so a timed entry must then match its modification
// time exactly.
bool is_listed_file(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded,
                    const Place* at)
{
    return same_file_but_time(e, st, old, recorded) && time_borne_out(e, st, recorded, at);
}

// Makes the same tests as is_listed_file() and returns "" exactly when that returns true. Keep the
// two in step: decide_back() and check_forward() use this text as the reason for a refusal, and an
// empty one would read as no objection.
std::string listed_difference(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded,
                              const Place* at)
{
    if (e.kind != Entry::File || ::files::kind_of(st.st_mode) != Kind::Regular)
        return "not a regular file as listed";
    if (!recorded.identified() || !e.identified)
        return "listed without its inode";
    if (!old.present)
        return "the old folder is missing, so no renamed file can be told";
    if (st.st_dev != old.dev)
        return "on another device than the old folder";
    if (static_cast<std::uint64_t>(st.st_ino) != e.ino)
        return "another inode than the listed file";
    if (static_cast<std::uintmax_t>(st.st_size) != e.size)
        return "another size than the listed file";
    if (!time_borne_out(e, st, recorded, at))
        return "its modification time is not the listed one, and no birth time shows it is older than the move";
    return {};
}

// The birth time is not considered here, so this is also true for a touched file that
// is_listed_file() accepts by its birth. The callers ask only after is_listed_file() has said no.
bool only_time_differs(const Entry& e, const struct stat& st, const OldRoot& old, const Manifest& recorded)
{
    return same_file_but_time(e, st, old, recorded) && e.timed && ns_of(st.st_mtim) != e.mtime_ns;
}

// Tells one file standing under both its old and its new name, as two hard links, from one name
// reached by two paths. The two entries must be the same inode with a link count of at least 2,
// and the folders holding them must differ. An entry with a checksum was copied, not renamed, so
// it never qualifies.
bool twice_named(const Entry& e, const Place& n, const struct stat& sn, const Place& o, const struct stat& so,
                 const OldRoot& old, const Manifest& recorded)
{
    if (!e.sha256.empty() || !is_listed_file(e, sn, old, recorded, &n) || !same_entry(sn, so) || sn.st_nlink < 2)
        return false;
    struct stat dn {}, d_o {};
    return ::fstat(n.fd(), &dn) == 0 && ::fstat(o.fd(), &d_o) == 0 && !same_entry(dn, d_o);
}

// Looks again just before the removal: the entry must still match `seen`, and a link count of at
// least 2 means the data keeps another name after this one is gone.
bool drop_name(const Place& p, const struct stat& seen)
{
    struct stat now {};
    return stat_at(p, &now) && unchanged(seen, now) && now.st_nlink >= 2 &&
           ::unlinkat(p.fd(), p.c_name(), 0) == 0;
}

// Goes by the name alone: "a/b.jpg" followed by kTmpSuffix leads to the entry "a/b.jpg". A name
// that is nothing but the suffix gives null, and so does one that leads to a folder, since a
// folder is not copied as a file. Callers must judge the content or the original themselves.
const Entry* copy_cut_short_of(const Manifest& recorded, const fs::path& rel)
{
    const std::string name = rel.filename().string();
    const std::size_t suffix = std::strlen(kTmpSuffix);
    if (name.size() <= suffix || !name.ends_with(kTmpSuffix))
        return nullptr;
    const Entry* e = recorded.find(rel.parent_path() / name.substr(0, name.size() - suffix));
    return e && e->kind != Entry::Dir ? e : nullptr;
}

namespace {

// Why the entry `p` (lstat `st`) is not `e` as recorded; "" when it is.
std::string differs(const Entry& e, const Place& p, const struct stat& st)
{
    // Only kind, file size and link target are compared here. Inode, time and bytes are left to
    // is_listed_file(), twin() and the checksum, so "" does not yet prove that a file is the
    // move's.
    const Kind kind = ::files::kind_of(st.st_mode);
    const bool same_kind = e.kind == Entry::Dir    ? kind == Kind::Folder
                           : e.kind == Entry::Link ? kind == Kind::SymbolicLink
                                                   : kind == Kind::Regular;
    if (!same_kind)
        return "not of the recorded kind";
    if (e.kind == Entry::File && static_cast<std::uintmax_t>(st.st_size) != e.size)
        return "not of the recorded size";
    if (e.kind == Entry::Link) {
        std::string error;
        // For a symbolic link, st_size is the length of its target, which tells read_link() how
        // much to expect.
        const std::string target = read_link(p.fd(), p.c_name(), static_cast<std::size_t>(st.st_size), &error);
        if (!error.empty())
            return error;
        if (target != e.target)
            return "a link to another target";
    }
    return {};
}

bool is_folder(const struct stat& st)
{
    return ::files::kind_of(st.st_mode) == Kind::Folder;
}

} // namespace

// Chooses what going back does with one file or link at the new root, without changing anything on
// disk. The order of the tests matters, as several can hold for the same pair. `why` is filled
// only for Refuse and Leave, and check_back() relies on it staying empty otherwise.
Back decide_back(const Entry& e, const Place& n, const struct stat& sn, const Place& o, const OldRoot& old,
                 const Manifest& recorded, std::string* why)
{
    const bool identified = recorded.identified();
    struct stat so {};
    std::string err;
    const Found at_old = look(o, &so, &err);
    if (at_old == Found::Error) {
        *why = "its old place " + o.path.string() + " cannot be reached: " + err;
        return Back::Refuse;
    }
    const bool is_file = e.kind == Entry::File;
    const bool original = is_listed_file(e, sn, old, recorded, &n);
    if (at_old == Found::No) {
        // With the old place free there is nothing to compare bytes with, so a file must prove
        // itself by its identity. A link, or a file from a list without inodes, has none to test
        // and simply returns.
        if (is_file && identified && !original) {
            *why = listed_difference(e, sn, old, recorded, &n) + ", and its old place is free";
            // Touched since: nothing else of it differs, so it is left
            // where it stands rather than stopping the whole way back.
            return only_time_differs(e, sn, old, recorded) ? Back::Leave : Back::Refuse;
        }
        return Back::Return;
    }
    // This must come before the same_entry() test below, which would refuse the pair because both
    // names show the same inode.
    if (twice_named(e, n, sn, o, so, old, recorded))
        return Back::DropName;
    // Both paths lead to one file, but it was not shown to have two names. Dropping either could
    // remove the only one, so nothing is done.
    if (same_entry(sn, so)) {
        *why = "the very file at its old place " + o.path.string();
        return Back::Refuse;
    }
    // Equal content at the old place makes the entry at the new root redundant, even when it is
    // the renamed original. Asking this first avoids setting aside a file that has nothing
    // different in it.
    if (twin(n, o))
        return Back::DropCopy;
    if (original) {
        // What took the old place came after the file had moved, so after
        // the mark; a file older than the move is one it never listed.
        if (recorded.marked_ns >= 0 && ns_of(so.st_ctim) < recorded.marked_ns) {
            *why = "its old place " + o.path.string() + " holds a file last changed before the move began";
            // For example, with marked_ns 1000, a file at the old place last changed at 900 was
            // there before the mark and cannot have arrived after the move began.
            return Back::Refuse;
        }
        return Back::SetAsideNewcomer;
    }
    // The listed inode still stands at the old place, so the file at the new root is a copy that
    // differs from it. Size and time are not compared, so an original edited since the move still
    // counts as the original.
    if (is_file && identified && ::files::kind_of(so.st_mode) == Kind::Regular && so.st_dev == old.dev &&
        so.st_ino == e.ino)
        return Back::SetAsideCopy;
    *why = "neither the file the move put there nor a copy of " + o.path.string();
    return Back::Refuse;
}

// Tests every entry found at the new root before going back, and changes nothing. The walk follows
// the folder, not the list, so a listed entry that never reached the new root is no objection.
// With `copies_only`, each file and link there must be a copy of what stands at its old place.
// Returns "" when going back may proceed, otherwise the first objection.
std::string check_back(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root,
                       bool copies_only)
{
    struct stat st {};
    // A missing new root holds nothing to bring back, so it passes. lstat() does not follow a
    // link, so a new root that is itself a symbolic link is refused as not a folder.
    if (::lstat(new_root.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : new_root.string() + ": " + ::files::errno_text(errno);
    if (!is_folder(st))
        return new_root.string() + ": not a folder";
    const OldRoot old = old_root_of(old_root);
    if (!old.present)
        return old_root.string() + ": not a folder";
    OpenFolders folders;
    std::error_code ec;
    // With no directory options set, the walk does not descend through symbolic links. An error
    // ends the loop and is reported after it, so a walk cut short does not pass as complete.
    for (fs::recursive_directory_iterator it(new_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(new_root);
        // The mark is the move's own file and is not in the list, so it is passed over before the
        // lookup.
        if (!recorded.token.empty() && rel == fs::path(mark_name(recorded.token)))
            continue;
        const Place n = place(new_root, rel, false, &folders);
        struct stat sn {};
        std::string err;
        if (look(n, &sn, &err) != Found::Yes)
            return n.path.string() + ": " + (err.empty() ? "vanished" : err);
        const Entry* e = recorded.find(rel);
        if (!e) {
            // In the move's own new root, what it did not list stays where
            // it is (going back leaves it); elsewhere nothing proves the
            // folder is the move's. A copy cut short goes only while its
            // original is in place.
            if (!recorded.token.empty())
                continue;
            const Entry* original = is_folder(sn) ? nullptr : copy_cut_short_of(recorded, rel);
            struct stat so {};
            if (!original || look(place(old_root, original->rel, false, &folders), &so, &err) != Found::Yes)
                return n.path.string() + ": not part of the move";
            continue;
        }
        if (const std::string why = differs(*e, n, sn); !why.empty())
            return n.path.string() + ": " + why;
        const Place o = place(old_root, rel, false, &folders);
        if (e->kind == Entry::Dir) {
            struct stat so {};
            const Found at_old = look(o, &so, &err);
            if (at_old == Found::Error)
                return o.path.string() + ": " + err;
            // A folder missing at the old place is fine, but anything else under its name would
            // block the files that belong below it.
            if (at_old == Found::Yes && !is_folder(so))
                return o.path.string() + ": not a folder";
            continue;
        }
        std::string why;
        const Back back = decide_back(*e, n, sn, o, old, recorded, &why);
        // decide_back() gives no reason for SetAsideCopy, so one is set here and stops the check.
        // Under `copies_only` every answer but DropCopy gets a reason too, while Refuse keeps its
        // own. Leave comes with a reason already filled in, so it must skip the test that follows.
        if (back == Back::SetAsideCopy)
            why = "not a copy of " + o.path.string();
        else if (copies_only && back != Back::DropCopy && back != Back::Refuse)
            why = "not a copy of " + o.path.string();
        else if (back == Back::Leave)
            continue;  // stays where it stands; the way back names it
        if (!why.empty())
            return n.path.string() + ": " + why;
    }
    if (ec)
        return new_root.string() + ": " + ec.message();
    return {};
}

// Tests every listed entry before going on to the new root, and changes nothing. It follows the
// list, not the folder, so extra files at the new root are no objection. Where an original
// remains, the two are compared directly; where it is gone, the entry must prove itself by
// checksum or identity.
std::string check_forward(const Manifest& recorded, const fs::path& old_root, const fs::path& new_root)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0 || !is_folder(st))
        return new_root.string() + ": not a folder";
    const OldRoot old = old_root_of(old_root);
    OpenFolders folders;
    for (const Entry& e : recorded.entries()) {
        const Place n = place(new_root, e.rel, false, &folders);
        struct stat sn {}, so {};
        std::string err;
        if (look(n, &sn, &err) != Found::Yes)
            return n.path.string() + ": " + (err.empty() ? "missing" : err);
        if (const std::string why = differs(e, n, sn); !why.empty())
            return n.path.string() + ": " + why;
        const Place o = place(old_root, e.rel, false, &folders);
        const Found at_old = look(o, &so, &err);
        if (at_old == Found::Error)
            return o.path.string() + ": " + err;
        if (e.kind == Entry::Dir) {
            if (at_old == Found::Yes && !is_folder(so))
                return o.path.string() + ": not a folder";
            continue;
        }
        if (at_old == Found::Yes) {
            // The original is still there: going on removes it, so its
            // copy must hold its bytes (or it is the very file, renamed,
            // under both names).
            if (twice_named(e, n, sn, o, so, old, recorded))
                continue;
            if (!twin(o, n))
                return o.path.string() + ": not the same as " + n.path.string();
            continue;
        }
        // A link's target was already compared by differs(). A list without inodes offers no
        // identity to test, so its files pass on kind and size.
        if (e.kind != Entry::File || !recorded.identified())
            continue;
        // A recorded checksum marks an entry that was copied. Its inode is necessarily new, so
        // only its bytes can show that it is the move's.
        if (!e.sha256.empty()) {
            struct stat s {};
            const ::files::UniqueFd fd = open_to_read(n, &s);
            if (!fd || sha256_of(fd.get()) != e.sha256)
                return n.path.string() + ": not the copy the move made (another checksum)";
        } else if (!is_listed_file(e, sn, old, recorded, &n) && !only_time_differs(e, sn, old, recorded)) {
            // Touched since it was renamed (only its time differs): it is
            // the library's file where going on leaves it.
            return n.path.string() + ": " + listed_difference(e, sn, old, recorded, &n);
        }
    }
    return {};
}

// A lighter test than check_forward(): each listed entry must be at the new root with its kind,
// size or link target, but inodes and bytes are not read and the old root is not consulted. A
// caller may pass its own `folders`; otherwise one is made for this call.
std::string missing_entry(const Manifest& recorded, const fs::path& new_root, OpenFolders* folders)
{
    struct stat st {};
    if (::lstat(new_root.c_str(), &st) != 0 || !is_folder(st))
        return new_root.string() + ": not a folder";
    OpenFolders own;
    for (const Entry& e : recorded.entries()) {
        const Place n = place(new_root, e.rel, false, folders ? folders : &own);
        std::string err;
        if (look(n, &st, &err) != Found::Yes)
            return n.path.string() + ": " + (err.empty() ? "missing" : err);
        if (const std::string why = differs(e, n, st); !why.empty())
            return n.path.string() + ": " + why;
    }
    return {};
}

// Returns the first entry under the old root that the list cannot account for, or "" when there is
// none. Listed entries pass by their path alone; their kind and content are not judged here. A
// folder that cannot be read to its end is reported as well.
std::string unlisted_at_old(const Manifest& recorded, const fs::path& old_root)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(old_root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(old_root);
        if (recorded.find(rel))
            continue;
        // Beside a listed file: its copy cut short, or a file going back
        // set aside.
        const std::string name = rel.filename().string();
        // Whatever follows the marker is ignored: "b.jpg.oriventa-set-aside" with any ending leads
        // back to "b.jpg". A name that begins with the marker has no file name before it and
        // counts as unlisted.
        const std::size_t aside = name.find(".oriventa-set-aside");
        const Entry* beside = copy_cut_short_of(recorded, rel);
        if (!beside && aside != std::string::npos && aside > 0)
            beside = recorded.find(rel.parent_path() / name.substr(0, aside));
        if (beside && beside->kind != Entry::Dir)
            continue;
        return it->path().string() + ": not listed by the move";
    }
    if (ec)
        return old_root.string() + ": " + ec.message();
    return {};
}

// The writer and the readers of the mark all take its name from here. After a change, a start
// could no longer find the mark of a move interrupted earlier.
std::string mark_name(const std::string& token)
{
    return ".oriventa-move-" + token;
}

// Four random 32-bit words give 32 hexadecimal digits, 128 bits in all. Each word is written
// lowest digit first, so 0x1234abcd becomes "dcba4321"; the order carries no meaning.
std::string new_token()
{
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const quint32 word = QRandomGenerator::system()->generate();
        for (int k = 0; k < 8; ++k)
            token += digits[(word >> (4 * k)) & 0xf];
    }
    return token;
}

// Returns "" once the mark is in place and durable, with its change time in `marked_ns`; that time
// is what later tells files older than the move from newcomers. On failure it returns the reason,
// puts the errno value in `error` when given, and leaves `marked_ns` untouched.
std::string mark_root(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns, int* error)
{
    int unused = 0;
    int& err_out = error ? *error : unused;
    const auto failed = [&err_out](int err) {
        err_out = err;
        return ::files::errno_text(err);
    };
    // Written whole under a name of its own first: a kill while it is
    // written leaves no mark that is only part of one.
    const Place p = place(new_root, mark_name(token));
    if (!p.reached()) {
        err_out = p.error;
        return path_error_text(p.error);
    }
    const Place tmp = sibling(p, p.name + kTmpSuffix);
    // O_EXCL makes an existing file of this name an error instead of overwriting it.
    const ::files::Opened out = ::files::open_regular(tmp.fd(), tmp.c_name(), O_WRONLY | O_CREAT | O_EXCL,
                                                      ::files::Links::Refuse, 0600);
    if (!out)
        return failed(out.error);
    const std::string text = token + "\n";
    // The text must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (::write(out.fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(out.fd.get()) != 0) {
        const int err = errno;
        ::unlinkat(tmp.fd(), tmp.c_name(), 0);
        return failed(err);
    }
    if (const int err = rename_free(tmp, p); err != 0) {
        ::unlinkat(tmp.fd(), tmp.c_name(), 0);
        return failed(err);
    }
    // Its change time once in place, as a start reads it.
    struct stat st {};
    // A rename may itself update the change time, so it is read only now; an earlier value could
    // differ from the one read_mark() finds. Syncing the folder makes the new name durable.
    if (::fstat(out.fd.get(), &st) != 0 || ::fsync(p.fd()) != 0)
        return failed(errno);
    *marked_ns = ns_of(st.st_ctim);
    return {};
}

// Clears away a mark that was cut short, and only when the new root holds nothing else. The loop
// only reads, and the removals wait until every entry has passed, so one foreign file leaves the
// folder untouched. Returns false when there was nothing to clear.
bool drop_unfinished_mark(const fs::path& new_root, const std::string& token)
{
    if (::files::kind_at(AT_FDCWD, new_root.c_str()) != Kind::Folder)
        return false;
    const std::string text = token + "\n";
    const Place p = place(new_root, mark_name(token));
    if (!p.reached())
        return false;
    const Place tmp = sibling(p, p.name + kTmpSuffix);
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::directory_iterator it(new_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool at_mark = name == p.name;
        if (!at_mark && name != tmp.name)
            return false;
        // Only the move's own file: regular, its name and what it holds
        // both the token's, the mark itself cut short (in place, the
        // whole text would be the mark).
        const Place at = at_mark ? p : tmp;
        struct stat st {};
        const ::files::UniqueFd fd = open_to_read(at, &st);
        // With a 32-digit token the whole text is 33 bytes. The temporary file may hold 0 to 33 of
        // them, the mark itself only 0 to 32.
        if (!fd || st.st_size > static_cast<off_t>(text.size()) ||
            (at_mark && st.st_size == static_cast<off_t>(text.size())))
            return false;
        char buffer[64] = {};
        const ssize_t n = read_full(fd.get(), buffer, sizeof buffer);
        // The content must be a beginning of the expected text; an empty file counts as one.
        if (n != st.st_size || text.compare(0, static_cast<std::size_t>(n), buffer, static_cast<std::size_t>(n)) != 0)
            return false;
        ++seen;
    }
    if (ec || seen == 0)
        return false;
    ::unlinkat(tmp.fd(), tmp.c_name(), 0);
    ::unlinkat(p.fd(), p.c_name(), 0);
    ::fsync(p.fd());
    return true;
}

// Missing means that nothing has the mark's name. Other covers a place that cannot be looked at as
// well as a file with the wrong size or text. `marked_ns` is set only for Present.
Mark read_mark(const fs::path& new_root, const std::string& token, std::int64_t* marked_ns)
{
    const Place p = place(new_root, mark_name(token));
    struct stat st {};
    std::string why;
    switch (look(p, &st, &why)) {
    case Found::No:
        return Mark::Missing;
    case Found::Error:
        return Mark::Other;
    case Found::Yes:
        break;
    }
    const ::files::UniqueFd fd = open_to_read(p, &st);
    if (!fd || st.st_size != static_cast<off_t>(token.size() + 1))
        return Mark::Other;
    char text[64] = {};
    if (read_full(fd.get(), text, token.size() + 1) != static_cast<ssize_t>(token.size() + 1) ||
        std::string(text, token.size()) != token || text[token.size()] != '\n')
        return Mark::Other;
    *marked_ns = ns_of(st.st_ctim);
    return Mark::Present;
}

// A mark already gone is no error. The folder is synced only after a removal, so that the removal
// outlasts a crash.
void unmark(const fs::path& new_root, const std::string& token)
{
    const Place p = place(new_root, mark_name(token));
    if (p.reached() && ::unlinkat(p.fd(), p.c_name(), 0) == 0)
        ::fsync(p.fd());
}

// A folder that cannot be read gives false, as does anything that is not a folder, so a caller
// never takes an unknown state for an empty one.
bool missing_or_empty(const fs::path& folder)
{
    const Kind kind = ::files::kind_at(AT_FDCWD, folder.c_str());
    if (kind == Kind::Missing)
        return true;
    if (kind != Kind::Folder)
        return false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return !ec && it == fs::directory_iterator();
}

} // namespace relocation::files
