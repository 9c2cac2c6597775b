#pragma once
// Progress displays of the Fluent layer: thin and filled bars, the
// progress push button and the radial gauge.

#include "fluent/buttons.h"

#include <QColor>
#include <QProgressBar>
#include <QWidget>

class QTimer;

// Thin rounded bar. A range of 0..0 shows a busy bar that runs while the
// bar is visible.
class ProgressBar : public QProgressBar
{
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);

    void setCustomBarColor(const QColor& light, const QColor& dark);
    void setCustomBackgroundColor(const QColor& light, const QColor& dark);
    QColor barColor() const;
    QColor backgroundColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool isBusy() const { return minimum() == 0 && maximum() == 0; }
    qreal busyPhase() const { return m_phase; }

private:
    QColor m_barLight, m_barDark, m_bgLight, m_bgDark;
    QTimer* m_busyTimer;
    qreal m_phase = 0.0;
};

// Bar filled edge to edge, for strips where the bar is the main element.
class FilledProgressBar : public ProgressBar
{
    Q_OBJECT
public:
    explicit FilledProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Push button with three states: normal → load() → loading (spinning ring)
// → run() → running (ring filled to setProgressValue()) → reset() → normal.
// isNormal() is true only in the normal state; load() and run() are the
// only ways out of it and reset() the only way back. clicked() is emitted
// in every state; owners check isNormal().
class ProgressPushButton : public PrimaryPushButton
{
    Q_OBJECT
public:
    enum class State { Normal, Loading, Running };

    explicit ProgressPushButton(QWidget* parent = nullptr);
    ProgressPushButton(const QString& text, QWidget* parent = nullptr);

    State state() const { return m_state; }
    bool isNormal() const { return m_state == State::Normal; }
    int progressValue() const { return m_value; }

public slots:
    void load();
    void run();
    // Clamped to 0..100.
    void setProgressValue(int value);
    void reset();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void init();
    State m_state = State::Normal;
    int m_value = 0;
    int m_angle = 0;
    QTimer* m_spinTimer;
};

// Circular gauge over a 270° arc. An empty range (minimum == maximum)
// draws an empty arc.
class RadialGauge : public QWidget
{
    Q_OBJECT
public:
    explicit RadialGauge(QWidget* parent = nullptr);

    void setRange(int minimum, int maximum);
    void setMinimum(int minimum) { setRange(minimum, qMax(minimum, m_max)); }
    void setMaximum(int maximum) { setRange(qMin(m_min, maximum), maximum); }
    int minimum() const { return m_min; }
    int maximum() const { return m_max; }
    // Clamped into the range.
    void setValue(int value);
    int value() const { return m_value; }
    void setTextVisible(bool visible);
    bool isTextVisible() const { return m_textVisible; }
    void setStrokeWidth(int width);
    int strokeWidth() const { return m_stroke; }
    // Filled share of the arc, 0..1.
    qreal ratio() const;

    QSize sizeHint() const override { return QSize(150, 150); }

signals:
    void valueChanged(int value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_min = 0;
    int m_max = 100;
    int m_value = 0;
    int m_stroke = 10;
    bool m_textVisible = false;
};
