// vCard files (2.1, 3.0 and 4.0) read as address books write them: split
// into cards and content lines that keep their place in the file, so that a
// writer can change one line and leave every other byte alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::vcard {

// Larger files are refused without being read; a phone's "export all" of
// thousands of cards with thumbnails fits.
constexpr std::size_t kMaxFileBytes = 64u * 1024 * 1024;
// The text a card may hold in the properties that are read (photos and other
// unmapped properties are passed over unread and do not count).
constexpr std::size_t kMaxCardText = 1024 * 1024;

struct Param {
    std::string name;                 // upper case; a bare 2.1 type is a TYPE
    std::vector<std::string> values;  // quotes removed, lists split at commas
};

struct Property {
    std::string group;  // "item1" of "item1.EMAIL", else empty
    std::string name;   // upper case
    std::vector<Param> params;
    std::string header;              // name and parameters as written, lines unfolded
    std::string raw;                 // the value as written, lines unfolded
    std::size_t begin = 0, end = 0;  // its lines in the file, line breaks included
    bool skipped = false;            // not a property we map: raw is not kept

    // A TYPE value, or a parameter's presence (PREF=1) for "pref"; case ignored.
    bool HasType(std::string_view type) const;
    // First value of a parameter, empty when absent.
    std::string ParamValue(std::string_view name) const;
    // The value as UTF-8: quoted-printable and a charset decoded, escapes kept.
    std::string Text() const;
};

struct Card {
    std::size_t begin = 0, end = 0;  // BEGIN line to the END line's break
    std::size_t endLine = 0;         // where the END line starts
    std::string version;             // "2.1", "3.0", "4.0" or empty
    std::string newline = "\r\n";    // what the card's lines end with
    std::vector<Property> props;     // without BEGIN, VERSION and END
    // Digest of the card's content lines, unfolded, headers in upper case, in any
    // order, whatever their line breaks: what tells whether another program changed
    // the card since it was read (a rewrap or CRLF to LF is no change).
    std::string fingerprint;
    // Digest of the card's bytes as they are (every line from BEGIN to END): what a
    // writer checks before it changes a line at a known offset.
    std::string exact;
    // Not empty: the card cannot be read (why); only its UID and fingerprint are known.
    std::string problem;

    const Property* Find(std::string_view name) const;  // first one
};

// A change of a file: bytes [begin, end) become text.
struct CardEdit {
    std::size_t begin = 0, end = 0;
    std::string text;
};

struct ReadResult {
    std::vector<Card> cards;
    std::vector<std::string> problems;  // cards that could not be read, with why
};

// Reads every card of a file (a UTF-8 byte-order mark is passed over); a card above
// kMaxCardText is a problem here, not a card.
ReadResult ReadCards(std::string_view bytes);

// The same in pieces: each card is handed over once its END line is read,
// so memory is bounded by one card's mapped text, not by the file.
// source fills up to size bytes and returns how many (0 at the end).
using Source = std::function<std::size_t(char* buffer, std::size_t size)>;
void ReadCardStream(const Source& source, const std::function<void(Card&&)>& onCard,
                    const std::function<void(std::string)>& onProblem);

// Splits a value at unescaped separators and resolves \n \, \; \\ in each part.
std::vector<std::string> Components(std::string_view value, char separator);
std::string Unescape(std::string_view value);
// Escapes a text value for 3.0 and 4.0 (backslash, comma, semicolon, line break).
std::string Escape(std::string_view text);
// A content line folded at 75 octets (never inside a UTF-8 sequence), with the break.
std::string Fold(std::string_view line, std::string_view newline);
// Quoted-printable encoding of UTF-8 text (2.1 lines).
std::string QuotedPrintable(std::string_view text);
// Whether a parameter written bare (2.1, no "=") names an encoding rather than a type.
bool IsBareEncoding(std::string_view param);
}  // namespace ombrix::vcard
