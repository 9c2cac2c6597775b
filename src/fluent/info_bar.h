#pragma once
// Information bars, the progress information bar and toasts.
//
// A bar is a child of its parent widget, laid over it at `position`; bars
// of one parent and position stack away from that edge (newest furthest
// out) and follow the parent's resizes; when one closes the others close
// the gap. A duration of -1 keeps the bar until the user (or owner)
// closes it; otherwise it fades out after `duration` ms. A closed bar
// deletes itself: owners that keep a pointer hold a QPointer.
//
// Defaults where the caller gives none: horizontal, closable, top right,
// 2000 ms (ProgressInfoBar: stays until success()). Titles and contents
// are plain text.

#include "fluent/fluent_icon.h"

#include <QFrame>
#include <QPointer>

class QBoxLayout;
class QLabel;
class IconWidget;
class ProgressBar;
class TransparentToolButton;

enum class InfoBarPosition { TOP, BOTTOM, TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT, NONE };

struct InfoBarOptions
{
    static constexpr int kDefaultDuration = -2;

    Qt::Orientation orient = Qt::Horizontal;
    bool isClosable = true;
    int duration = kDefaultDuration;  // ms; -1 stays until closed
    InfoBarPosition position = InfoBarPosition::TOP_RIGHT;
    QWidget* parent = nullptr;
};

class InfoBar : public QFrame
{
    Q_OBJECT
public:
    explicit InfoBar(QWidget* parent = nullptr);
    InfoBar(const InfoBarIcon& icon, const QString& title, const QString& content, const InfoBarOptions& options);

    // Builds a bar and shows it at once over options.parent.
    static InfoBar* create(const InfoBarIcon& icon, const QString& title, const QString& content,
                           const InfoBarOptions& options = {});
    static InfoBar* info(const QString& title, const QString& content, const InfoBarOptions& options = {});
    static InfoBar* success(const QString& title, const QString& content, const InfoBarOptions& options = {});
    static InfoBar* warning(const QString& title, const QString& content, const InfoBarOptions& options = {});
    static InfoBar* error(const QString& title, const QString& content, const InfoBarOptions& options = {});

    void setTitle(const QString& title);
    QString title() const;
    void setContent(const QString& content);
    QString content() const;
    void setIcon(const InfoBarIcon& icon);
    InfoBarIcon icon() const { return m_icon; }
    void addWidget(QWidget* widget, int stretch = 0);

    InfoBarPosition position() const { return m_position; }
    Qt::Orientation orientation() const { return m_orient; }
    bool isClosable() const { return m_closable; }
    int duration() const { return m_duration; }
    // Starts (or restarts) the countdown; -1 cancels it.
    void setDuration(int duration);
    // Width that shows title and content on as few lines as the content's
    // maximum width allows.
    int idealWidth() const;

signals:
    void closedSignal();

public slots:
    // Fades out, then closes and deletes the bar.
    void fadeOut();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    virtual int defaultDuration() const { return 2000; }
    // Called after construction by the static creators.
    void setUp(const InfoBarOptions& options);

    IconWidget* m_iconWidget;
    QLabel* m_titleLabel;
    QLabel* m_contentLabel;
    TransparentToolButton* m_closeButton;
    QBoxLayout* m_textLayout;
    QBoxLayout* m_widgetLayout;
    QBoxLayout* m_column;

private:
    InfoBarIcon m_icon = InfoBarIcon::INFORMATION;
    InfoBarPosition m_position = InfoBarPosition::TOP_RIGHT;
    Qt::Orientation m_orient = Qt::Horizontal;
    bool m_closable = true;
    int m_duration = 2000;
    bool m_closing = false;
    class QTimer* m_timer;
};

// Bar with a busy progress line for a running job. Title and content may
// change while it is shown; success() switches it to the success look and
// closes it after `duration` ms.
class ProgressInfoBar : public InfoBar
{
    Q_OBJECT
public:
    explicit ProgressInfoBar(QWidget* parent = nullptr);
    ProgressInfoBar(const QString& title, const QString& content, const InfoBarOptions& options);

    static ProgressInfoBar* create(const QString& title, const QString& content, const InfoBarOptions& options = {});

    void success(int duration = 1000);
    void error(int duration = -1);
    ProgressBar* progressBar() const { return m_progress; }

protected:
    int defaultDuration() const override { return -1; }

private:
    ProgressBar* m_progress;
};

// Compact notice with a coloured stripe; same placement rules as InfoBar.
class Toast : public InfoBar
{
    Q_OBJECT
public:
    explicit Toast(QWidget* parent = nullptr);
    Toast(const InfoBarIcon& icon, const QString& title, const QString& content, const InfoBarOptions& options);

    static Toast* create(const InfoBarIcon& icon, const QString& title, const QString& content,
                         const InfoBarOptions& options = {});
    static Toast* info(const QString& title, const QString& content, const InfoBarOptions& options = {});
    static Toast* success(const QString& title, const QString& content, const InfoBarOptions& options = {});
    static Toast* warning(const QString& title, const QString& content, const InfoBarOptions& options = {});
    static Toast* error(const QString& title, const QString& content, const InfoBarOptions& options = {});

protected:
    void paintEvent(QPaintEvent* event) override;
};
