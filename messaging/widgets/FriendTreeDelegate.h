// Draws the friend tree's rows as the style draws an item (background, selection,
// hover, focus and picture through the style), but keeps each row's laid-out
// text: a repaint after a friend moves or the mouse passes draws glyphs already
// shaped instead of shaping every visible row again. Editing stays the default.
#pragma once

#include <QFont>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <cstddef>
#include <memory>
#include <unordered_map>

namespace parlovine {

class TFriendTreeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // More distinct texts than this and the kept layouts start afresh.
    static constexpr std::size_t kMaxKept = 512;

    using QStyledItemDelegate::QStyledItemDelegate;
    ~TFriendTreeDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // How many laid-out texts are kept.
    std::size_t Kept() const { return kept_.size(); }

private:
    // Everything the laid-out text depends on: a new caption, font, width or
    // direction is another entry, so nothing stale is ever drawn.
    struct Key {
        QString text;
        QFont font;
        QSize size;
        int flags = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    // A row's text as the style shows it (cut where it does), with the glyphs kept.
    struct Laid {
        QTextLayout text;
        // Where it is drawn in the text rectangle.
        QPointF offset;
    };

    const Laid& Layout(Key key, Qt::LayoutDirection direction, Qt::Alignment alignment,
                       Qt::TextElideMode elide, bool wrap) const;

    mutable std::unordered_map<Key, std::unique_ptr<Laid>, KeyHash> kept_;
};

}  // namespace parlovine
