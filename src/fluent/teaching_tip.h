#pragma once
// Teaching tip: a small card that points at a target widget.
//
// The tip is laid over `parent` (or the target's window) next to the
// target: with the tail at the TOP it sits below the target and points up,
// BOTTOM above it, LEFT to its right, RIGHT to its left; NONE sits below
// without a tail. It shows at once, and with a duration other than -1
// fades out and deletes itself after that many ms. Defaults: closable,
// 1000 ms, tail at the bottom. Texts are plain text.

#include <QIcon>
#include <QPointer>
#include <QWidget>

class QLabel;
class QTimer;
class TransparentToolButton;

enum class TeachingTipTailPosition { TOP, BOTTOM, LEFT, RIGHT, NONE };

struct TeachingTipOptions
{
    bool isClosable = true;
    int duration = 1000;  // ms; -1 stays until closed
    TeachingTipTailPosition tailPosition = TeachingTipTailPosition::BOTTOM;
    QWidget* parent = nullptr;
};

class TeachingTip : public QWidget
{
    Q_OBJECT
public:
    explicit TeachingTip(QWidget* parent = nullptr);
    TeachingTip(QWidget* target, const QString& title, const QString& content, const QIcon& icon,
                const TeachingTipOptions& options);

    static TeachingTip* create(QWidget* target, const QString& title, const QString& content,
                               const QIcon& icon = {}, const TeachingTipOptions& options = {});

    QWidget* target() const { return m_target; }
    TeachingTipTailPosition tailPosition() const { return m_tail; }
    QString title() const;
    QString content() const;
    bool isClosable() const;

signals:
    void closed();

public slots:
    void fadeOut();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPointer<QWidget> m_target;
    TeachingTipTailPosition m_tail = TeachingTipTailPosition::NONE;
    int m_duration = -1;
    bool m_closing = false;
    QLabel* m_iconLabel;
    QLabel* m_titleLabel;
    QLabel* m_contentLabel;
    TransparentToolButton* m_closeButton;
    QTimer* m_timer;
};
