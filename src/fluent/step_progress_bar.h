#pragma once
// Row of numbered steps with one current step.
//
// Steps are numbered from 0 in the order they are added. currentStep() is
// -1 until a step is made current. setCurrentStep(i) ignores an index
// outside -1 .. count()-1 and the index that is already current; otherwise
// it makes i current (-1: none) and emits currentStepChanged(i). Each item
// emits clicked(its index) when the user clicks it; the bar does not act
// on it by itself, so owners decide what a click does.

#include <QIcon>
#include <QWidget>

class QHBoxLayout;

class StepItem : public QWidget
{
    Q_OBJECT
public:
    enum class State { Pending, Current, Done };

    StepItem(int index, const QString& text, const QIcon& icon, QWidget* parent = nullptr);

    int index() const { return m_index; }
    QString text() const { return m_text; }
    QIcon icon() const { return m_icon; }
    State state() const { return m_state; }
    void setState(State state);
    // Centre of the step's circle, in the item's coordinates.
    QPointF circleCentre() const;
    static constexpr int kCircle = 30;

    QSize sizeHint() const override;

signals:
    void clicked(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int m_index;
    QString m_text;
    QIcon m_icon;
    State m_state = State::Pending;
    bool m_hover = false;
    bool m_pressed = false;
};

class StepProgressBar : public QWidget
{
    Q_OBJECT
public:
    explicit StepProgressBar(QWidget* parent = nullptr);

    // Appends a step; returns its item.
    StepItem* addStep(const QString& text, const QIcon& icon = {});
    int count() const { return int(m_items.size()); }
    int currentStep() const { return m_current; }
    QList<StepItem*> items() const { return m_items; }

public slots:
    void setCurrentStep(int index);
    void stepNext() { setCurrentStep(m_current + 1); }
    void stepBack() { setCurrentStep(m_current - 1); }

signals:
    void currentStepChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshStates();
    QHBoxLayout* m_layout;
    QList<StepItem*> m_items;
    int m_current = -1;
};
