// The chat history: one XML file per friend in the user's history folder.
// Every window of the process that writes a friend's file shares one writer
// for it, and every shown message is appended at once, in place, at a cost
// that does not grow with the file; the file stays well-formed at every
// moment, so a killed process loses nothing it showed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlovine {

namespace histfile {
class THistoryFile;
}

// One message as read back from a history file.
struct THistoryEntry {
    std::u16string From, To, Text, DateTime, SessionId;
    bool Undelivered = false;
};

// How a sent message that waits for its confirmation went: kept on its "not confirmed"
// mark, so that the next run of the program can send it again as it was. Stamp 0: it is
// not sent again.
struct TSentAs {
    uint32_t Stamp = 0;
    uint8_t Kind = 1;  // 2: a text message to a phone
    int32_t Size = 0;
    uint8_t Style = 0;
};

class TChathistory {
public:
    using LogFn = std::function<void(int32_t level, const std::string& text)>;
    using ClockFn = std::function<std::chrono::system_clock::time_point()>;

    // Creates the file when it does not exist yet.
    TChathistory(std::filesystem::path folder, int32_t peer, int32_t own, LogFn log = {},
                 ClockFn clock = {});
    ~TChathistory();
    TChathistory(const TChathistory&) = delete;
    TChathistory& operator=(const TChathistory&) = delete;

    // Starts this window's session in the file (LastSessionID + 1). A file whose end was
    // damaged (a killed append, a cut) is mended in place; one that is no history is set
    // aside (see SetAside) and a new one started; false when nothing can be written.
    bool Open();
    // Open without waiting on the file: a sound file opens now; one that needs mending
    // is mended on a worker while what is added meanwhile waits, in order. `opened` runs
    // on that worker once it is done (never when the file opened at once).
    void OpenSoon(std::function<void()> opened);
    // Appends one message. Style and size are not written. `written` learns whether it
    // reached the disk (synced), once it did or failed, on the thread that syncs the file
    // (at once when the write failed), never under this object's lock.
    // A received message with an id (MessageId) that the file holds already is not written
    // again: `duplicate` runs (under this object's lock: it takes none) and `written` learns
    // true, as the message is on the disk.
    using WrittenFn = std::function<void(bool)>;
    bool AddMessage(uint8_t style, int32_t size, int32_t colour, const std::u16string& fontName,
                    const std::u16string& text, const std::u16string& toName,
                    const std::u16string& fromName, WrittenFn written = {},
                    const std::u16string& id = {}, std::function<void()> duplicate = {});
    // The MsgId of a received message: its sender, the sender's stamp and its text, so that
    // the same message sent again is known; empty without a stamp.
    static std::u16string MessageId(int32_t sender, uint32_t tick, const std::u16string& text);
    // Appends the mark of a sent message that did not reach anyone: `notice` and the
    // message text, flagged Undelivered="1".
    bool AddUndelivered(int32_t colour, const std::u16string& fontName,
                        const std::u16string& notice, const std::u16string& text,
                        const std::u16string& toName, const std::u16string& fromName);
    // A mark written now that may give way later: where it went, to overwrite it in place.
    struct TMark;
    using TMarkPtr = std::shared_ptr<TMark>;
    // Appends the mark of a sent message whose arrival is not confirmed (as AddUndelivered),
    // with room for a notice `room` units longer; `sentAs` with a stamp: it is sent again
    // until it is confirmed, also by a later run of the program.
    TMarkPtr AddMark(int32_t colour, const std::u16string& fontName, const std::u16string& notice,
                     const std::u16string& text, const std::u16string& toName,
                     const std::u16string& fromName, size_t room = 0, const TSentAs& sentAs = {});
    // The mark gives way: it goes (`notice` empty: the message was confirmed; it is in the
    // history as shown) or becomes a mark with `notice`, keeping its time, in place when it
    // fits its room, else as a new mark where the old one is blanked. Never two marks; the
    // new one waits for nothing (it has no stamp).
    // False when the file was rewritten since or could not be written.
    bool ReplaceMark(const TMarkPtr& mark, const std::u16string& notice);

    // A mark with a stamp that an earlier run wrote: the message as it went, and its mark.
    struct TWaiting {
        TSentAs SentAs;
        std::u16string Text, FontName;
        int32_t Colour = 0;
        std::chrono::system_clock::time_point When;  // of the mark
        TMarkPtr Mark;
    };
    // The marks with a stamp in this history, reading back from its end over at least
    // everything written since `since` (older files have none), oldest first. The file is
    // made ready for appends first (mended in place when it needs it): on a worker. Empty
    // when the file cannot be read, or needs a rewrite (left to its window, which says so).
    std::vector<TWaiting> Waiting(std::chrono::system_clock::time_point since);

    // Everything is on disk already: its own file is only flushed; another name gets a copy.
    bool Save(const std::filesystem::path& fileName);

    const std::filesystem::path& FileName() const { return fileName_; }
    int32_t SessionId() const;
    bool Usable() const;
    // Still opened on a worker: what is added meanwhile waits, and whether a received
    // message is there already is known once it is open.
    bool Opening() const;
    // Where a damaged file was moved when this history opened it (empty: none).
    const std::filesystem::path& SetAside() const { return setAside_; }

    // "RRGGBB" of a 0x00BBGGRR colour; system colours (high byte 0x80) resolved first.
    static std::string ColourText(int32_t colour);
    // The Style attribute: a font name of letters, digits, blanks, '-', '_' and '.'
    // (quoted) and the colour; any other font name is left out.
    static std::string StyleText(const std::u16string& fontName, int32_t colour);
    // Drops what XML 1.0 cannot hold (controls but tab and line ends, U+FFFE/FFFF) and
    // replaces unpaired surrogates; returns UTF-8.
    static std::string XmlSafe(const std::u16string& text);
    // The last `count` messages of a file, reading at most its last `maxBytes` before
    // `endAt` (what was written later is left out). A message that a later mark of its
    // session repeats (its notice, a line break and its text) is read once, as the mark.
    static std::vector<THistoryEntry> ReadLast(const std::filesystem::path& file, size_t count,
                                               size_t maxBytes = 256 * 1024,
                                               uint64_t endAt = UINT64_MAX);

private:
    struct TPending {
        std::chrono::system_clock::time_point When;
        std::u16string FontName, Text, ToName, FromName;
        int32_t Colour;
        bool Undelivered;
        WrittenFn Written;
        TMarkPtr Mark;    // where the element went, for a mark
        size_t Room = 0;  // blanks kept before the end tag, for a longer mark later
        std::u16string Id;
        std::function<void()> Duplicate;
        TSentAs SentAs;
        int32_t Session = 0;  // of a mark read back; 0: this window's
    };
    TPending Pending(const std::u16string& fontName, int32_t colour, const std::u16string& text,
                     const std::u16string& toName, const std::u16string& fromName,
                     bool undelivered) const;
    bool Append(TPending m, WrittenFn written = {});
    bool Write(const TPending& m);
    // Hands `written` the outcome of a write: a failure now, a success once synced.
    void Tell(WrittenFn written, bool ok);
    std::u16string Element(const TPending& m) const;
    void Log(int32_t level, const std::string& text) const;

    std::filesystem::path folder_, fileName_;
    int32_t peer_, own_;
    LogFn log_;
    ClockFn clock_;
    std::shared_ptr<histfile::THistoryFile> file_;
    // Guards the state below: messages come from the window and the receiving thread.
    mutable std::mutex mu_;
    enum class TState { Closed, Opening, Open } state_ = TState::Closed;
    std::vector<TPending> pending_;
    int32_t sessionId_ = 0;
    std::filesystem::path setAside_;
    std::thread opener_;
};

}  // namespace parlovine
