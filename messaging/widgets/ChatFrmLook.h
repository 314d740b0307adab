// What the chat window's files share: colours that stay readable on the palette,
// and how captions are made and remade.
#pragma once

#include <QColor>
#include <QString>
#include <cstdint>
#include <string>

namespace parlovine::chatfrm {

// The colour of notices and of the recent history.
inline constexpr int32_t kNoticeColour = 0x525552;
// The text number a caption was made from, so that a language change can redo it.
inline constexpr const char* kTextId = "textId";

inline QString Q(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

// A COLORREF (0x00BBGGRR).
QColor FromColourRef(int32_t c);
// A chosen colour where it can be read on the background, else the palette's own
// text colour: black text stays readable on a dark theme.
QColor Readable(const QColor& wanted, const QColor& background, const QColor& fallback);

}  // namespace parlovine::chatfrm
