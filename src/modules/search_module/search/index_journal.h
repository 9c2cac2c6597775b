#pragma once
// The folder file's journal: the batches saved since the folder file was
// last replaced, and how every reader applies them.
//
// Rewriting a whole folder file after every saved batch costs time in
// proportion to the folder (and an fsync of all of it), so a scan of a large
// folder would spend more time keeping its file current than analysing. A
// batch is therefore appended (and fsynced) to "<file>.log", a journal of
// additions and removals that extends one version of the folder file, named
// in its header by that version's content stamp; the folder file itself is
// replaced atomically whenever the journal has grown past a quarter of it.
// Readers apply the journal to the file they read. A torn last record (a
// crash while appending) ends the journal.
//
// The writer keeps a journal to a quarter of its base, so records that
// together hold more bytes than the folder file beside them (or than the
// base the journal's header names, where that is less; a journal without
// its file has only that) are not the writer's: the first record past that
// end ends the journal too. A header can lower that bound, never raise it.
// An addition is held whole (it becomes part of what is read); a removal
// is read in pieces and costs no more than a piece, whatever its length.
//
// A journal whose base is not the file beside it (the file was replaced and
// the crash came before the journal's removal, or an older file was put
// back) is folded in rather than dropped: its removals are applied and its
// additions are added for the identifiers the file does not hold, so nothing
// the journal alone holds is lost and nothing the file holds is doubled. The
// writer then makes the fold durable by replacing the file. A journal that
// cannot be read at all is set aside under a new name, never deleted.

#include "modules/search_module/search/index_file.h"

#include <faiss/Index.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

QString journal_path(const QString& index_path);

struct JournalReplay {
    enum class Match {
        None,      // no journal
        Extends,   // the journal extends exactly the file read
        Folded,    // a journal of another version, folded in
        Unreadable // not a journal of this program: nothing applied
    };
    Match match = Match::None;
    std::int64_t valid_bytes = 0; // the journal's length up to its last whole record
    std::int64_t added = 0;       // vectors added from it
    std::int64_t removed = 0;     // entries removed by it
};

// What a journal's records are applied to: a folder's index as the save
// process holds it, or its vectors as the search process holds them.
class JournalTarget {
public:
    virtual ~JournalTarget() = default;
    virtual int dim() const = 0;
    // Whether the target holds a vector of `id` now (asked only while a
    // journal of another version is folded in).
    virtual bool holds(std::int64_t id) const = 0;
    // Appends ids.size() vectors of dim() values (their memory may be
    // unaligned for floats).
    virtual void add(const std::vector<std::int64_t>& ids, const void* vectors) = 0;
    // A removal comes in pieces, so that a record of any length costs no
    // more memory than a piece: mark() notes which vectors held now the
    // identifiers `ids` (ascending, each once) name, and changes nothing;
    // once the whole record is known sound, remove_marked() removes every
    // vector marked and returns how many, while unmark() forgets the marks
    // of a record that proved torn.
    virtual void mark(const std::int64_t* ids, std::size_t n) = 0;
    virtual std::int64_t remove_marked() = 0;
    virtual void unmark() = 0;
};

class IndexJournal {
public:
    // Appends one record and fsyncs. A journal of another base (or none) is
    // started afresh with `base` as its base. Only a regular file at the
    // journal's name is written (a link, a pipe or anything else there is
    // refused, never written through or waited on). On failure the journal
    // is cut back to where it was and IndexError is thrown.
    static void append_add(const QString& index_path, const ContentStamp& base, const std::vector<std::int64_t>& ids,
                           const float* vectors, int dim);
    static void append_remove(const QString& index_path, const ContentStamp& base,
                              const std::vector<std::int64_t>& ids);

    // Applies the valid records of the journal to `index`, the version of the
    // folder file whose content stamp is `base` (a default stamp: no file).
    static JournalReplay apply(faiss::Index& index, const QString& index_path, const ContentStamp& base);
    static JournalReplay apply(JournalTarget& target, const QString& index_path, const ContentStamp& base);

    // Applies the records that begin at byte `from` or later (past the
    // header) to a target that holds the file `base` with every record
    // before `from` applied. Only a journal that extends `base` is applied:
    // for any other match nothing is, and the target must be read anew. A
    // journal shorter than `from` reads as Unreadable. `stamp` gets the
    // identity of the journal read.
    static JournalReplay apply_from(JournalTarget& target, const QString& index_path, const ContentStamp& base,
                                    std::int64_t from, std::optional<FileStamp>* stamp = nullptr);

    // Applies the additions and removals of the journal of `index_path`,
    // whichever version it extends, to the identifiers `held` of the folder
    // file beside it, `file_size` bytes long (-1: there is none), whose
    // vectors hold `dim` values (0: not known); nothing when there is no
    // journal of this program. It applies what the readers of the vectors
    // apply: an addition of another width ends the journal for them too.
    static void apply_ids(const QString& index_path, std::int64_t file_size, int dim, std::set<std::int64_t>& held);

    // Cuts the journal back to its first `valid_bytes` (a torn last record
    // goes before anything is appended behind it). Only a regular file at
    // the journal's own name is cut, never what a link there leads to;
    // throws IndexError when it cannot be.
    static void cut(const QString& index_path, std::int64_t valid_bytes);

    static void remove(const QString& index_path);
    // Renames the journal to "<journal>.unreadable-<ms since the epoch>";
    // returns the new name (empty when the rename failed).
    static QString set_aside(const QString& index_path);
};
