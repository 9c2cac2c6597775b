#pragma once
// The painted on/off switch of the search filters.
//
// A rounded track, a round knob and a one-character label ("开" on, "关"
// off), all measured from the widget's current height. Unlike SwitchButton it
// starts with no state at all (drawn and read as off) until setChecked() or a
// press gives it one. A press of any mouse button flips it and emits
// checkedChanged(); setChecked() stores the state and repaints without
// emitting. It fixes its own size at 50 x 25; a form may replace that with
// minimum and maximum sizes of its own.

#include <QWidget>

#include <optional>

class SwitchButtonn : public QWidget
{
    Q_OBJECT
public:
    explicit SwitchButtonn(QWidget* parent = nullptr);

    // None until the first setChecked() or press.
    std::optional<bool> state() const { return m_state; }
    bool isChecked() const { return m_state.value_or(false); }
    void setChecked(bool checked);

signals:
    void checkedChanged(bool checked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::optional<bool> m_state;
};
