/*
 * Paints a tree row through the style for the background, selection, hover, picture and focus, but
 * draws the text from a kept QTextLayout so that a repaint reuses glyphs already shaped. paint
 * hands the row to QStyledItemDelegate whenever the text rectangle could depend on the text.
 * Otherwise it takes the text out of the option, lets the style draw the rest, and asks Layout for
 * the entry keyed by caption, font, area size and packed flags. Layout returns a kept entry or
 * lays the text out twice: once to find what fits, once for the cut string. The reference it
 * returns lasts only until a later Layout call clears kept_.
 */
#include "FriendTreeDelegate.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHashFunctions>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextOption>
#include <utility>

namespace parlovine {

TFriendTreeDelegate::~TFriendTreeDelegate() = default;

std::size_t TFriendTreeDelegate::KeyHash::operator()(const Key& k) const noexcept {
    // Hashes the same five fields that operator== compares, so equal keys always hash alike.
    return qHashMulti(0, k.text, k.font, k.size.width(), k.size.height(), k.flags);
}

namespace {

// Lays the text out in lines of the given width, as the style does; with a
// height, stops at the last line that fits and returns it when more follow.
int LayOut(QTextLayout& layout, int width, int height) {
    // Stays -1 when there is no height limit or when no text remains past the last line that fits.
    int last = -1;
    qreal top = 0;
    layout.beginLayout();
    for (int i = 0;; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, top));
        top += line.height();
        // Checks whether one more line of this height would overflow. With 16px lines and a height
        // of 40, the second line ends at 32 and 48 > 40, so layout stops after it.
        if (height > 0 && top + line.height() > height) {
            // Sets last only when text remains beyond this line; that line is the one to cut.
            if (layout.createLine().isValid()) last = i;
            break;
        }
    }
    layout.endLayout();
    return last;
}

}  // namespace

const TFriendTreeDelegate::Laid& TFriendTreeDelegate::Layout(Key key, Qt::LayoutDirection direction,
                                                             Qt::Alignment alignment,
                                                             Qt::TextElideMode elide,
                                                             bool wrap) const {
    // A hit returns the kept layout without shaping anything.
    if (auto it = kept_.find(key); it != kept_.end()) return *it->second;
    // Captions that are gone (renamed, moved out of sight) are not kept forever.
    if (kept_.size() >= kMaxKept) kept_.clear();
    // Held by pointer, so the returned reference survives a rehash of kept_.
    auto laid = std::make_unique<Laid>();
    QTextOption option;
    // Without wrapping, only explicit line separators break lines.
    option.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
    option.setTextDirection(direction);
    // Mirrors left and right alignment for right-to-left text.
    option.setAlignment(QStyle::visualAlignment(direction, alignment));
    QTextLayout& text = laid->text;
    text.setFont(key.font);
    text.setTextOption(option);
    text.setCacheEnabled(true);
    text.setText(key.text);
    const int width = key.size.width();
    const int height = key.size.height();
    // The height limit applies only when the alignment includes AlignVCenter.
    const int last = LayOut(text, width, alignment & Qt::AlignVCenter ? height : -1);

    // What the style shows: the lines that fit, a line too wide or the last one
    // shown cut with an ellipsis, the block aligned in the rectangle.
    const QRect block =
        QStyle::alignedRect(Qt::LayoutDirectionAuto, alignment, text.boundingRect().size().toSize(),
                            QRect({}, key.size));
    // Negative when the text is taller than the rectangle. A 48px block centred in 40px has a top
    // of -4.
    laid->offset = QPointF(0, block.top());
    QString shown;
    qreal bottom = 0;
    const int lines = text.lineCount();
    for (int i = 0; i < lines; ++i) {
        const QTextLine line = text.lineAt(i);
        bottom += line.height();
        // A line that ends above the rectangle is dropped. The offset moves down by its height so
        // the relaid text still lands in place: -20 + 16 gives -4.
        if (bottom + block.top() <= 0) {
            laid->offset.ry() += line.height();
            continue;
        }
        const bool wide = line.naturalTextWidth() > width;
        bool cut = last == i;
        // A fitting line is cut when the middle of the next line would fall below the rectangle.
        // With bottom 32, a 16px next line and height 36, 32 + 8 = 40 > 36, so the line is cut.
        if (!wide && i + 1 < lines) {
            const int half = static_cast<int>(bottom + text.lineAt(i + 1).height() / 2);
            if (half + block.top() > height) cut = true;
        }
        QString part = key.text.mid(line.textStart(), line.textLength());
        if (wide || cut) {
            if (cut) {
                // Drops the trailing separator so the ellipsis stays on this line.
                if (part.endsWith(QChar::LineSeparator)) part.chop(1);
                part += QChar(0x2026);
            }
            shown += QFontMetricsF(key.font).elidedText(part, elide, width);
            // Elision can lose the separator, so it is put back to keep later lines apart.
            if (i < lines - 1 && !shown.endsWith(QChar::LineSeparator))
                shown += QChar::LineSeparator;
        } else {
            shown += part;
        }
        // Stops at the line reaching the rectangle's bottom (within a pixel) or at the last line
        // that fits.
        if (bottom + block.top() >= height - 1 || last == i) break;
    }
    // When nothing was cut, the first layout already holds the shown text.
    if (shown != key.text || last >= 0) {
        text.setText(shown);
        LayOut(text, width, -1);
    }
    return *kept_.emplace(std::move(key), std::move(laid)).first->second;
}

void TFriendTreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // Beside the picture and with the whole row selectable, the text's rectangle
    // does not depend on the text; otherwise the style measures the text itself.
    const bool beside = opt.decorationPosition == QStyleOptionViewItem::Left ||
                        opt.decorationPosition == QStyleOptionViewItem::Right;
    // These are the cases where the style measures the text itself.
    if (opt.text.isEmpty() || !opt.showDecorationSelected || !beside) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* widget = opt.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    QString text;
    // Leaves opt.text empty so the style draws no text; text keeps the caption for the key.
    std::swap(text, opt.text);
    // Background, selection, hover and picture as the style draws them; the
    // focus frame goes over the text, as the style puts it.
    const bool focus = opt.state & QStyle::State_HasFocus;
    // The focus frame is drawn after the text so that it lies on top.
    opt.state &= ~QStyle::State_HasFocus;
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    // Measured with the text removed; this holds only under the conditions checked above.
    const QRect rect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);

    QPalette::ColorGroup group =
        opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
        group = QPalette::Inactive;
    painter->save();
    painter->setClipRect(opt.rect);
    painter->setPen(opt.palette.color(
        group, opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    // While editing, the frame and the text both use the plain text colour, even on a selected
    // row.
    if (opt.state & QStyle::State_Editing) {
        painter->setPen(opt.palette.color(group, QPalette::Text));
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
    }
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect area = rect.adjusted(margin, 0, -margin, 0);
    const bool wrap = opt.features & QStyleOptionViewItem::WrapText;
    // Packs direction in bits 0-1, elide mode in bits 2-3, wrap in bit 4 and alignment from bit 8.
    // Left-to-right, ElideRight, wrapping, AlignLeft|AlignVCenter gives 0 | 4 | 16 | 0x8100 =
    // 0x8114.
    const int flags = static_cast<int>(opt.direction) | static_cast<int>(opt.textElideMode) << 2 |
                      (wrap ? 1 << 4 : 0) | static_cast<int>(opt.displayAlignment) << 8;
    const Laid& laid = Layout({std::move(text), opt.font, area.size(), flags}, opt.direction,
                              opt.displayAlignment, opt.textElideMode, wrap);
    // Applies the offset that Layout worked out for dropped lines and alignment.
    laid.text.draw(painter, area.topLeft() + laid.offset);
    if (focus) {
        QStyleOptionFocusRect frame;
        // Copies only the base option fields, such as state, rect and palette.
        frame.QStyleOption::operator=(opt);
        frame.state |=
            QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        frame.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &opt, widget);
        frame.backgroundColor = opt.palette.color(
            group, opt.state & QStyle::State_Selected ? QPalette::Highlight : QPalette::Window);
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, painter, widget);
    }
    // Undoes the clip and the pen.
    painter->restore();
}

}  // namespace parlovine
