#pragma once
// On/off switch with a text beside its indicator.
//
// The text shows onText() while on and offText() while off; setText()
// changes the text shown now until the next change of state or of either
// text. A new switch is off, with the texts "开" / "关" until the owner sets
// its own. checkedChanged(bool) is emitted once for every real change of
// state, whether by the user or by setChecked(); setting the state it
// already has emits nothing.

#include <QWidget>

class QVariantAnimation;

enum class IndicatorPosition { LEFT, RIGHT };

class SwitchButton : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool checked READ isChecked WRITE setChecked NOTIFY checkedChanged)
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(QString onText READ onText WRITE setOnText)
    Q_PROPERTY(QString offText READ offText WRITE setOffText)
public:
    explicit SwitchButton(QWidget* parent = nullptr, IndicatorPosition position = IndicatorPosition::LEFT);
    SwitchButton(const QString& text, QWidget* parent = nullptr,
                 IndicatorPosition position = IndicatorPosition::LEFT);

    bool isChecked() const { return m_checked; }
    void setChecked(bool checked);
    void toggleChecked() { setChecked(!m_checked); }

    QString text() const { return m_text; }
    void setText(const QString& text);
    QString onText() const { return m_onText; }
    void setOnText(const QString& text);
    QString offText() const { return m_offText; }
    void setOffText(const QString& text);

    IndicatorPosition indicatorPosition() const { return m_position; }
    void setIndicatorPosition(IndicatorPosition position);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void checkedChanged(bool checked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QRectF indicatorRect() const;
    void showStateText();

    bool m_checked = false;
    bool m_pressed = false;
    bool m_hover = false;
    QString m_text;
    QString m_onText;
    QString m_offText;
    IndicatorPosition m_position;
    qreal m_knob = 0.0;  // 0 = off end, 1 = on end
    QVariantAnimation* m_animation;
};
