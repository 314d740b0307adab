#include "ClockLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QStyle>

namespace ombrix::ui {

namespace {

QString DigitsAsZero(QString text) {
    for (QChar& c : text) {
        if (c.isDigit()) c = u'0';
    }
    return text;
}

// ASCII digits, punctuation and spaces read the same without the shaper, which
// is otherwise the larger part of painting a new time.
bool ReadsTheSameUnshaped(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < u' ' || u > u'~' || c.isLetter()) return false;
    }
    return true;
}

}  // namespace

ClockLabel::ClockLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (parent) parent->installEventFilter(this);
}

void ClockLabel::SetTime(const QString& text) {
    if (shaped_ && text == QLabel::text()) return;
    if (!shaped_ || DigitsAsZero(text) != shape_)
        FitTo(text);
    else
        setText(text);
}

// Sized for the widest digit in every place, so any time of the same shape fits;
// then shows text.
void ClockLabel::FitTo(const QString& text) {
    const QFontMetrics fm(font());
    QChar widest = u'0';
    for (char16_t d = u'1'; d <= u'9'; ++d) {
        if (fm.horizontalAdvance(QChar(d)) > fm.horizontalAdvance(widest)) widest = QChar(d);
    }
    QString wide = text;
    for (QChar& c : wide) {
        if (c.isDigit()) c = widest;
    }
    setText(wide);
    setFixedSize(sizeHint());
    setText(text);
    shape_ = DigitsAsZero(text);
    shaped_ = true;
}

void ClockLabel::paintEvent(QPaintEvent*) {
    QWidget* under = parentWidget();
    const qreal dpr = devicePixelRatioF();
    if (under && (background_.isNull() || backgroundFor_ != geometry() ||
                  background_.devicePixelRatio() != dpr)) {
        QPixmap pixmap((QSizeF(size()) * dpr).toSize());
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        under->render(&pixmap, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
        background_ = pixmap;
        backgroundFor_ = geometry();
    }
    QPainter painter(this);
    if (!background_.isNull()) painter.drawPixmap(0, 0, background_);
    // One line at a computed baseline: a text in a box would be laid out into lines
    // first, the larger part of a tick's painting.
    const QPalette::ColorGroup group = !isEnabled()                 ? QPalette::Disabled
                                       : window()->isActiveWindow() ? QPalette::Active
                                                                    : QPalette::Inactive;
    painter.setPen(palette().color(group, foregroundRole()));
    const QRectF box = contentsRect();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    const auto place = [&](qreal width, qreal ascent, qreal descent) {
        qreal x = box.left();
        if (align & (Qt::AlignRight | Qt::AlignHCenter)) {
            const qreal room = box.width() - width;
            x += (align & Qt::AlignRight) ? room : room / 2;
        }
        return QPointF(x, box.top() + (box.height() - (ascent + descent)) / 2 + ascent);
    };
    if (ReadsTheSameUnshaped(text())) {
        // The font's own glyphs side by side: no shaper and no font lookup.
        if (!glyphs_.isValid()) glyphs_ = QRawFont::fromFont(font());
        const QList<quint32> indexes =
            glyphs_.isValid() ? glyphs_.glyphIndexesForString(text()) : QList<quint32>();
        // A glyph the font lacks (index 0) comes from a fallback font through the shaper.
        if (!indexes.isEmpty() && !indexes.contains(0)) {
            const QList<QPointF> advances = glyphs_.advancesForGlyphIndexes(indexes);
            QList<QPointF> positions;
            positions.reserve(advances.size());
            QPointF pen;
            for (const QPointF& advance : advances) {
                positions.append(pen);
                pen += advance;
            }
            QGlyphRun run;
            run.setRawFont(glyphs_);
            run.setGlyphIndexes(indexes);
            run.setPositions(positions);
            painter.drawGlyphRun(place(pen.x(), glyphs_.ascent(), glyphs_.descent()), run);
            return;
        }
    }
    const QFontMetricsF fm(font());
    painter.drawText(place(fm.horizontalAdvance(text()), fm.ascent(), fm.descent()), text());
}

void ClockLabel::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::StyleChange:
            if (shaped_) FitTo(text());
            background_ = QPixmap();
            glyphs_ = QRawFont();
            break;
        case QEvent::PaletteChange:
            background_ = QPixmap();
            break;
        default:
            break;
    }
    QLabel::changeEvent(event);
    // A style sheet's polish takes the promise back; the label keeps it.
    if (event->type() == QEvent::StyleChange) setAttribute(Qt::WA_OpaquePaintEvent);
}

bool ClockLabel::event(QEvent* event) {
    const bool done = QLabel::event(event);
    if (event->type() == QEvent::Polish) setAttribute(Qt::WA_OpaquePaintEvent);
    return done;
}

bool ClockLabel::eventFilter(QObject* watched, QEvent* event) {
    // The parent's gradient stretches with its height, even where the label stays put.
    if (watched == parentWidget() && event->type() == QEvent::Resize) background_ = QPixmap();
    return QLabel::eventFilter(watched, event);
}

}  // namespace ombrix::ui
