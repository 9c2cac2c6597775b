#pragma once
// The notification card: a small frameless window that slides up into the
// lower right corner of the primary screen, shows a title and a text, and
// after its time-out slides down out of sight and closes (hidden, not
// destroyed, so one card can show notice after notice).
//
// While the card holds the keyboard focus (it takes it when the pointer
// enters) a time-out does not close it; once the pointer leaves a card whose
// time-out has passed, it slides out a second later. The close button slides
// it out 100 ms after the click. SignalClosed follows every completed slide
// out, once.
//
// A new show_notice() starts afresh: the time-out timer, the delayed close
// attempts and the "time-out passed while held" mark are all reset, so a
// close requested for the previous notice never takes the new one away.

#include "modules/forms/notify_form.h"

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

class QPropertyAnimation;
class QScreen;
class QTimer;

class WindowNotify : public QWidget, public Ui_NotifyForm
{
    Q_OBJECT
public:
    // Duration of each slide.
    static constexpr int kSlideMs = 1000;
    // The close timer never ticks sooner than this: a tick during a slide
    // would restart the slide and the card would never reach its end.
    static constexpr int kShortestInterval = kSlideMs + 500;

    explicit WindowNotify(const QString& title = {}, const QString& content = {}, int timeout = 5000,
                          QWidget* parent = nullptr);

    // A non-empty text replaces the title (the content); an empty one keeps it.
    WindowNotify& setTitle(const QString& title);
    QString title() const;
    WindowNotify& setContent(const QString& content);
    QString content() const;
    WindowNotify& setTimeout(int timeout);
    int timeout() const { return _timeout; }
    // The close timer's interval: the time-out, raised above the slide.
    int close_interval() const;

    // Shows the card and slides it in with these texts and time-out (an
    // empty text keeps the one shown before).
    void show_notice(const QString& title = {}, const QString& content = {}, int timeout = 5000);

    // Slides the card in from where it stands and starts the close timer.
    void showAnimation();
    // One attempt to close: a focused card is held, any other slides out.
    void closeAnimation();

    // State, readable for the controller's and the tests' checks.
    bool isShow = true;       // false: a close was requested
    bool _timeouted = false;  // a time-out passed while the card was held
    QPoint _startPos;         // hidden, just below the screen's bottom edge
    QPoint _endPos;           // shown, in the lower right corner
    QPointer<QScreen> _desktop;
    QPropertyAnimation* animation = nullptr;
    QTimer* _timer = nullptr;

signals:
    void SignalClosed();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _init();
    void onAnimationEnd();
    void onClose();
    void onView();

    int _timeout = 5000;
    QTimer* close_click_delay_ = nullptr;  // 100 ms after the close button
    QTimer* leave_delay_ = nullptr;        // 1000 ms after the pointer left
};
