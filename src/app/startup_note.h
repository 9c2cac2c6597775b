#pragma once
// While the start waits before its window can stand (an instance that is
// still ending, the repair of an update cut short, a move of the data
// folders cut short), a small window in the middle of the screen says that
// the program is starting, what it waits for and how long it has waited,
// from the moment the wait begins: no start sits with nothing on screen.
//
// One note stands at a time (a note made while another stands takes its
// place until it goes). The waits call pump() at least every tenth of a
// second, so the note is drawn and counts its seconds; a wait that cannot
// (one long call) still has it on screen as it was last drawn. The start's
// message boxes hide it while they stand. GUI thread only, once the
// application object exists.

#include <QString>

#include <memory>

class StartupNote {
public:
    // Shows the note at once, saying `what` (what the start waits for, in the
    // words a person reads) and, with `longest_s` > 0, the longest the wait
    // can take. `log_line` (English) goes to the log.
    StartupNote(const QString& what, int longest_s, const QString& log_line);
    ~StartupNote();
    StartupNote(const StartupNote&) = delete;
    StartupNote& operator=(const StartupNote&) = delete;

    // From now on the note says `what` (a wait that moves on to its next
    // step), its seconds counted from now against `longest_s`.
    void say(const QString& what, int longest_s, const QString& log_line);

    // What the note says now (its text lines), for tests and the log.
    QString text() const;

    // Draws the note that stands and counts its seconds; nothing when none
    // stands.
    static void pump();
    // The note that stands, or null.
    static StartupNote* current();
    // Hides the note that stands while `hidden` (a box of the start stands
    // over it), shows it again after.
    static void set_hidden(bool hidden);

private:
    struct Window;
    std::unique_ptr<Window> window_;
    // The note of the wait this one is part of: hidden while this stands.
    StartupNote* previous_ = nullptr;
};
