// Small widgets of the main window that Qt does not have as such.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QBoxLayout;

namespace gui {

// Space around the button and label cells of the flash tab's rows.
inline constexpr int CELL_PAD = 14;
// Adds `widget` to `parent` with space around it, as a row of its own.
void add_padded(QBoxLayout *parent, QWidget *widget, const QMargins &margins, int stretch = 0,
                Qt::Alignment alignment = {});

// A labelled frame. With a border image it paints that image as a nine-part slice (the corners at
// their own size, edges and centre stretched) under the title the style sheet draws; without one the
// style sheet's square outline shows.
class LabelledFrame : public QGroupBox {
    Q_OBJECT
public:
    explicit LabelledFrame(QWidget *parent = nullptr);

    void set_border_image(const QPixmap &image, int border);
    bool has_border_image() const { return !border_image_.isNull(); }
    // The rectangle the outline is drawn in (below the title's upper half).
    QRect frame_rect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int TITLE_GAP = 5;
    QPixmap border_image_;
    int border_ = 0;
};

// The file label: shows its whole text, wrapped over up to two lines. A path is never cut inside its
// file name, where the version number usually is: when the whole path does not fit, the name gets a line
// of its own (with as much of its folder as fits before it) and only the folder part is shortened with
// "…", keeping its start (the drive). The full text is always the tooltip. It is as tall as one line
// with `line_padding` above and below, or two lines if that is more.
class FileLabel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    explicit FileLabel(int line_padding = 0, QWidget *parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString &text);
    // What is painted at the current width: the text's lines, or the single elided line.
    QStringList displayed_lines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    static constexpr int MAX_LINES = 2;
    QString text_;
    int line_padding_;
};

// A label whose text wraps onto as many lines as it needs at its width, whole, rather than widening the
// window or being cut; at least one line high, so that its row does not jump when a text appears. It asks
// for the height of its wrapped text itself: the tab set it lies in does not pass height-for-width on.
class WrappedLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappedLabel(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int wrapped_height() const;
};

// The status line: phases, counts and results; a failure's whole sentence.
class StatusLabel : public WrappedLabel {
    Q_OBJECT
public:
    using WrappedLabel::WrappedLabel;
};

// A read-only combo box sized in characters of its font (the width of "0"), like a text field. It may
// shrink below that when the window is narrow, but never below its longest entry.
class SizedComboBox : public QComboBox {
    Q_OBJECT
public:
    SizedComboBox(int chars, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int width_for_text(int text_width) const;
    int chars_;
};

// A label that reports left clicks (the footer's website link).
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

} // namespace gui
