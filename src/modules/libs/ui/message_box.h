#pragma once

// Small boxes any window can use: a Yes/No confirmation whose Yes unlocks
// only after a count-down, a frameless "loading" card, and a modal
// "model loading" dialog.

#include <QDialog>
#include <QMessageBox>
#include <QString>

#include <memory>

class QAbstractButton;
class QLabel;
class QTimer;
class Ui_QMessageBox;

// Yes stays disabled for `count` ticks of `time` ms so that a destructive
// action cannot be confirmed at once. The count-down starts at construction,
// not when the box is shown; No works throughout.
class DelayedMessageBox : public QMessageBox {
    Q_OBJECT
public:
    explicit DelayedMessageBox(QWidget* parent = nullptr, const QString& text = {},
                               const QString& title = QStringLiteral("提示"), int count = 5, int time = 1000);

    // One tick of the count-down.
    void enable_yes_button();

    QAbstractButton* yes_button = nullptr;

private:
    int _count;
    int _time;
    QTimer* _timer = nullptr;
};

// A frameless, always-on-top, non-modal card that says something is loading.
// Shows itself on construction.
class MessageBoxWindow : public QDialog {
    Q_OBJECT
public:
    explicit MessageBoxWindow(const QString& label = QStringLiteral("加载中..."), QWidget* parent = nullptr);
    ~MessageBoxWindow() override;

    QLabel* label() const;

private:
    std::unique_ptr<Ui_QMessageBox> ui;
};

// Modal dialog telling that a model is loading; its owner shows it.
class LoadingDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoadingDialog(QWidget* parent = nullptr);
};
