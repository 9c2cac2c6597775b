#pragma once
// Message box with "确定" and "取消" over a dimmed cover of its parent.
//
// Built with a title, a content text and a parent, it shows itself at once
// and does not block: the caller goes on, and the box deletes itself when
// the user answers. For a waiting use, build it (on the stack or with new)
// and call exec(): exec() turns deletion-on-close off, runs modally and
// returns QDialog::Accepted for "确定", Rejected otherwise. Texts are plain
// text. Without a parent the box is a plain centred dialog.

#include <QDialog>
#include <QPixmap>

class QFrame;
class QLabel;
class PrimaryPushButton;
class PushButton;

class MessageBoxInfo : public QDialog
{
    Q_OBJECT
public:
    // For promotion in forms: builds an empty box and does not show it.
    explicit MessageBoxInfo(QWidget* parent = nullptr);
    MessageBoxInfo(const QString& title, const QString& content, QWidget* parent = nullptr);

    int exec() override;

    QLabel* titleLabel;
    QLabel* contentLabel;
    PrimaryPushButton* yesButton;
    PushButton* cancelButton;
    QFrame* widget;  // the centred box

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void coverParent();

    // A still of the covered window, painted under the dim: without a
    // compositor a translucent window shows black wherever it is not opaque,
    // which hid the whole program behind a black sheet.
    QPixmap backdrop_;
    bool covering_ = false;
};
