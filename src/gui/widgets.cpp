#include "gui/widgets.h"

#include <QHBoxLayout>

#include <qdrawutil.h>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTextLayout>

namespace gui {

void add_padded(QBoxLayout *parent, QWidget *widget, const QMargins &margins, int stretch, Qt::Alignment alignment)
{
    auto *box = new QHBoxLayout;
    box->setContentsMargins(margins);
    box->setSpacing(0);
    box->addWidget(widget, 1, alignment);
    parent->addLayout(box, stretch);
}

LabelledFrame::LabelledFrame(QWidget *parent) : QGroupBox(parent) {}

void LabelledFrame::set_border_image(const QPixmap &image, int border)
{
    border_image_ = image;
    border_ = border;
    update();
}

QRect LabelledFrame::frame_rect() const
{
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, this);
}

void LabelledFrame::paintEvent(QPaintEvent *event)
{
    // Background and title first, as the style sheet says; then the outline around the title, which
    // keeps the title standing on the line like a caption.
    QGroupBox::paintEvent(event);
    if (border_image_.isNull())
        return;
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    // A little air on both sides of the title, where the line stops.
    const QRect title = style()
                            ->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this)
                            .adjusted(-TITLE_GAP, 0, TITLE_GAP, 0);
    QPainter painter(this);
    painter.setClipRegion(QRegion(rect()).subtracted(QRegion(title)));
    const QMargins slice(border_, border_, border_, border_);
    qDrawBorderPixmap(&painter, frame_rect(), slice, border_image_);
}

FileLabel::FileLabel(int line_padding, QWidget *parent) : QWidget(parent), line_padding_(line_padding)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void FileLabel::setText(const QString &text)
{
    if (text == text_)
        return;
    text_ = text;
    setToolTip(text);
    update();
}

namespace {

// `text` laid out in lines of `width`, at spaces where possible and anywhere otherwise.
QStringList wrapped(const QString &text, const QFont &font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

} // namespace

QStringList FileLabel::displayed_lines() const
{
    const int width = std::max(1, contentsRect().width());
    const QFontMetrics metrics = fontMetrics();
    const qsizetype cut = std::max(text_.lastIndexOf(u'/'), text_.lastIndexOf(u'\\')) + 1;
    const QString folder = text_.left(cut);
    const QString name = text_.mid(cut);
    const QStringList lines = wrapped(text_, font(), width);
    // The wrapped text will do when the name is whole on the last line.
    if (lines.size() <= MAX_LINES && (name.isEmpty() || lines.last().endsWith(name)))
        return lines;
    if (folder.isEmpty()) // a bare name, or a text that is no path
        return lines.size() <= MAX_LINES ? lines : QStringList{metrics.elidedText(text_, Qt::ElideMiddle, width)};
    // The name on the last line, after as much of its folder as fits there; the rest of the folder above,
    // shortened in its middle if it must be.
    qsizetype split = folder.size();
    while (split > 0 && metrics.horizontalAdvance(text_.mid(split - 1)) <= width)
        --split;
    while (split < folder.size() && folder[split] != u'/' && folder[split] != u'\\')
        ++split; // start the last line at a folder boundary
    if (split == folder.size() && metrics.horizontalAdvance(name) > width)
        return wrapped(name, font(), width).mid(0, MAX_LINES); // a name wider than the line: the name alone
    const QString head = folder.left(split);
    QStringList out;
    if (!head.isEmpty())
        out << metrics.elidedText(head, Qt::ElideMiddle, width);
    out << text_.mid(split);
    return out;
}

QSize FileLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    const int line = fontMetrics().lineSpacing();
    return QSize(fontMetrics().averageCharWidth() * 20 + m.left() + m.right(),
                 std::max(line * MAX_LINES, line + 2 * line_padding_) + m.top() + m.bottom());
}

QSize FileLabel::minimumSizeHint() const
{
    return sizeHint();
}

void FileLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QStringList lines = displayed_lines();
    const QRect area = contentsRect();
    const int spacing = fontMetrics().lineSpacing();
    int y = area.top() + (area.height() - spacing * static_cast<int>(lines.size())) / 2;
    for (const QString &line : lines) {
        painter.drawText(QRect(area.left(), y, area.width(), spacing), Qt::AlignLeft | Qt::AlignVCenter,
                         line.trimmed());
        y += spacing;
    }
}

void FileLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

SizedComboBox::SizedComboBox(int chars, QWidget *parent) : QComboBox(parent), chars_(chars) {}

int SizedComboBox::width_for_text(int text_width) const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QSize content(text_width, fontMetrics().height());
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, this).width();
}

QSize SizedComboBox::sizeHint() const
{
    const int chars = fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars_;
    return {std::max(width_for_text(chars), minimumSizeHint().width()), QComboBox::sizeHint().height()};
}

QSize SizedComboBox::minimumSizeHint() const
{
    int longest = 0;
    for (int i = 0; i < count(); ++i)
        longest = std::max(longest, fontMetrics().horizontalAdvance(itemText(i)));
    return {width_for_text(longest), QComboBox::minimumSizeHint().height()};
}

WrappedLabel::WrappedLabel(QWidget *parent) : QLabel(parent)
{
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse); // a technician may copy a failure for support
}

int WrappedLabel::wrapped_height() const
{
    const QMargins m = contentsMargins();
    const int one_line = fontMetrics().height() + m.top() + m.bottom();
    return width() > 0 ? std::max(one_line, heightForWidth(width())) : one_line;
}

QSize WrappedLabel::sizeHint() const
{
    return {QLabel::sizeHint().width(), wrapped_height()};
}

QSize WrappedLabel::minimumSizeHint() const
{
    // Any text fits, wrapped: a long one never makes the window wider.
    const QMargins m = contentsMargins();
    return {fontMetrics().averageCharWidth() * 10 + m.left() + m.right(), wrapped_height()};
}

void WrappedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // A new width may give the text another number of lines: the layout asks again.
    if (event->oldSize().width() != width())
        updateGeometry();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QLabel::mouseReleaseEvent(event);
}

} // namespace gui
