#pragma once
// The careful file steps, written once: open only what is a regular file
// (never waiting on a pipe, never through a link unless asked), tell what
// stands at a name otherwise, read with a bound, and rename without ever
// replacing what is at the target. Callers keep their own messages; these
// return the facts (a kind, an errno) to build them from.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace files {

// Owns one descriptor; closes it when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Kind {
    Missing,
    Regular,
    Folder,
    SymbolicLink,
    Pipe,
    Socket,
    CharacterDevice,
    BlockDevice,
    Other,
};

Kind kind_of(mode_t mode);

// What stands at `name` in the folder `dir` (AT_FDCWD: a path), the name
// itself and not what a link points to. Missing when nothing; Other with
// `error` set when it cannot be looked at.
Kind kind_at(int dir, const char* name, int* error = nullptr);

// "a folder", "a pipe", "a socket", "a symbolic link", … for messages and
// logs; "not a regular file" for what has no shorter name.
const char* kind_name(Kind kind);

// The system's text for an errno, safe from any thread.
std::string errno_text(int err);

enum class Links { Refuse, Follow };

struct Opened {
    UniqueFd fd;
    struct stat st {};  // of the open descriptor
    Kind kind = Kind::Missing;  // Regular when open
    int error = 0;  // the open's errno; EISDIR or EINVAL when what opened is of another kind
    explicit operator bool() const { return bool(fd); }
    // It opened, but as another kind than asked for (`st` is of it).
    bool of_another_kind() const { return !fd && st.st_mode != 0; }
};

// Opens `name` in `dir` only when it is a regular file. The open never
// blocks (a pipe is told, not waited on) and, with Links::Refuse, never
// follows a link at the last step; the check is made on the descriptor, so
// a name swapped after the open changes nothing. The descriptor is
// blocking again when returned; O_CLOEXEC is always added. With O_CREAT in
// `flags` the file is made with `mode` when missing.
Opened open_regular(int dir, const char* name, int flags, Links links = Links::Refuse, mode_t mode = 0600);

// Why an open failed, for a message: the kind of what stands there when it
// is no regular file ("a pipe", "a symbolic link"), else the errno text.
std::string failure_text(const Opened& opened);
// Whether the kind of what stands there is why the open failed (what
// failure_text names by its kind), for callers that put it in their own words.
bool kind_is_the_reason(const Opened& opened);

// Opens the folder `name` in `dir` for the *at calls, never through a link
// with Links::Refuse; the kind of what stands there otherwise (a link gives
// SymbolicLink, a file Regular, with `error` ELOOP or ENOTDIR).
Opened open_folder(int dir, const char* name, Links links = Links::Refuse);

// fsync of the folder `folder` ("" is the working folder), which makes the
// renames, creations and removals in it durable: 0 or the errno.
int sync_folder(const char* folder);

// Reads from the open descriptor until its end or `max_bytes`;
// `over_bound` when there was more. False with `error` on a read error.
bool read_bounded(int fd, std::size_t max_bytes, std::string* out, bool* over_bound, int* error);

struct Read {
    std::string bytes;   // at most the bound
    struct stat st {};   // of the file read
    Kind kind = Kind::Missing;
    int error = 0;
    bool over_bound = false;  // the file held more than the bound
    explicit operator bool() const { return kind == Kind::Regular && error == 0; }
    // It opened, but as no regular file (`st` is of it).
    bool of_another_kind() const { return kind != Kind::Regular && st.st_mode != 0; }
};

// open_regular, then read_bounded.
Read read_regular(int dir, const char* name, std::size_t max_bytes, Links links = Links::Refuse);

// Renames `from` to `to` only if nothing stands at `to`: 0, or the errno
// (EEXIST when the name is taken). A file system without a no-replace
// rename (its EINVAL, told apart from a rename refused for another reason)
// gets a hard link made under the new name and the old name removed; when
// the old name cannot be removed the link goes again and that error is
// returned, so one file never ends under two names as a success. A folder
// there takes the new name by an empty folder made under it first, which
// the rename then replaces. A file system with neither hard links nor the
// flag gives the link's error: there is no way to rename a file there
// without a moment in which a new file at `to` could be replaced.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);
// The same; `*under_both_names` is set when the old name could not be
// removed and neither could the new one again: the file then stands under
// both, and the caller must not take `to` for free.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to, bool* under_both_names);

namespace test_seam {
// Non-zero: the no-replace rename fails with this errno, as on a file
// system without it (EINVAL), the removal of the old name after the link
// fails with it, or the removal of the new name again (after that) does.
void set_no_replace_error(int err);
void set_unlink_error(int err);
void set_clean_up_error(int err);
} // namespace test_seam

} // namespace files
