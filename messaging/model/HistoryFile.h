// The one writer of a history file in this process, and the text helpers the file
// and its messages share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "parlovine_model/ChatHistory.h"

namespace parlovine::histfile {

namespace fs = std::filesystem;

inline constexpr unsigned kParse =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;
// Writes that stay inside one page of the page cache are never torn by a killed process.
inline constexpr uint64_t kPage = 4096;
// Room left in a rewritten start tag, so that later session numbers fit in place.
inline constexpr size_t kHeadRoom = 16;
// What is looked at of a file's head and tail when it is opened (the tail holds more
// than one message, so that an append cut short is seen).
inline constexpr size_t kProbe = 8192;
inline constexpr size_t kTailProbe = 64 * 1024;

inline const std::u16string kClose = u"</Log>";
// Ends the place-holder instruction that a new message is written inside of.
inline const std::u16string kTrailer = u"<?c?>\r\n";

struct Attr {
    std::u16string name, value;
};

// All of bytes at offset; false on a write error.
bool PWriteAll(int fd, const std::string& bytes, uint64_t offset);
// Whether length bytes at offset lie inside one page.
bool SamePage(uint64_t offset, uint64_t length);
bool IsSpace(char16_t c);
// The root's attributes of a new file, and its start tag without the closing '>'.
std::vector<Attr> NewAttrs();
std::u16string StartTag(const std::vector<Attr>& attrs);
// UTF-16 little-endian bytes of a text, and back.
std::string Bytes(const std::u16string& s);
std::u16string Units(const char* p, size_t n);
// Up to n bytes at offset (fewer at the end of the file).
std::string PRead(int fd, uint64_t offset, size_t n);
// Drops what XML 1.0 cannot hold (controls but tab and line ends, U+FFFE/FFFF) and
// replaces unpaired surrogates.
std::u16string Clean(const std::u16string& text);
// Markup-free text; '>' is always escaped, so "?>" never occurs in what is written.
std::u16string Escape(const std::u16string& text, bool attribute);

// Appends write the new message inside a processing instruction that follows the
// closing root tag, then turn the old closing tag and the instruction's start into
// blanks with one write inside one page: the file is well-formed before, during and
// after every write. A thread syncs the file to disk shortly after each append.
class THistoryFile {
public:
    using LogFn = TChathistory::LogFn;

    explicit THistoryFile(fs::path path);
    ~THistoryFile();
    THistoryFile(const THistoryFile&) = delete;
    THistoryFile& operator=(const THistoryFile&) = delete;

    static std::shared_ptr<THistoryFile> Get(const fs::path& path);

    // Writes the four-line file of a new history when there is none.
    bool CreateIfMissing(const LogFn& log);

    // Ready for appends: the head and tail are checked; a file that needs more is read
    // once and rewritten, a damaged one moved aside and started anew (not when
    // `mayRewrite` is false: then it is left for a window to do, and to say).
    bool Ensure(const LogFn& log, fs::path* setAside, bool mayRewrite = true);

    // What a window may do on its own thread: a session in a file that needs no mending
    // and no rewrite. False when the file is busy or needs more (then Ensure and
    // BeginSession on a worker).
    bool TryBegin(int32_t own, const LogFn& log, int32_t* session);

    // Starts a session: LastSessionID + 1, written back with the own number. 0 on failure.
    int32_t BeginSession(int32_t own, const LogFn& log);

    // The root's attributes as the next session writes them.
    std::vector<Attr> NextAttrs(int32_t own, int32_t* sessionOut) const;

    bool HeadFits(int32_t own) const;

    int32_t BeginLocked(int32_t own, const LogFn& log);

    // `at` learns where the element starts. An element with an id (a received message's
    // MsgId) that the file holds already is not written again: `duplicate` learns it.
    bool Append(const std::u16string& element, const LogFn& log, uint64_t* at = nullptr,
                const std::u16string& id = {}, bool* duplicate = nullptr);

    // Puts `now` where `was` is (of the same length), when it is still there.
    bool Overwrite(uint64_t at, const std::u16string& was, const std::u16string& now,
                   const LogFn& log);

    bool CopyTo(const fs::path& target);

    // Up to `bytes` of the body that end where the closing tag is, as text; `from` learns
    // where they start and `whole` whether that is the body's start. False when the file
    // is not ready for appends.
    bool ReadTail(uint64_t bytes, std::u16string* text, uint64_t* from, bool* whole);

    void Flush() { Dirty(); }
    // told learns, on the syncing thread, whether everything written so far reached the
    // disk (fdatasync), once it did or failed.
    void AfterSync(std::function<void(bool)> told);
    // What syncs a file descriptor (fdatasync); a test stands in for the disk here.
    static std::function<int(int)>& SyncFunction();

private:
    static void Note(const LogFn& log, int32_t level, const std::string& text);
    bool Fail(const LogFn& log, const std::string& why);

    void Dirty();

    // Syncs after appends; ends after a few quiet seconds (the next append starts it again).
    void FlushLoop();
    static bool Sync(int fd);

    // Reads the head and tail of the open (or now opened) file: true when appends can go
    // straight in.
    bool Probe();

    // A killed append, or a file cut or damaged at its end: only the end is read, back
    // to the last message that was written whole, and mended in place; every byte before
    // it stays as it was. False when the head is not of the shape appends need.
    bool RepairTail(const LogFn& log);

    // What a mend drops, when it holds (part of) a message (or, with anyText, any text),
    // goes beside the file as "<n>.xml<what><time>". False when it could not be kept.
    bool KeepAside(const std::u16string& lost, const std::string& what, bool anyText,
                   const LogFn& log);

    // Once per file and process, before appends: the whole body is read; damaged parts
    // are kept aside and blanked in place. False when that could not be done.
    bool CheckWhole(const LogFn& log);

    // Byte-order mark, a UTF-16 declaration and the root's start tag within the first
    // page; sets where the start tag is.
    bool ReadHead(uint64_t size, std::vector<Attr>& attrs);

    // A file the fast path cannot take: read it whole once. A well-formed history is
    // rewritten in the form appends need; anything else is set aside and started anew.
    bool Recover(const LogFn& log, fs::path* setAside);

    static void Print(pugi::xml_node n, std::u16string& out);

    bool SetAside(const LogFn& log, fs::path* setAside);

    // A free name beside the file: `what` and the local time.
    fs::path AsideName(const std::string& what) const;

    // The whole file through a temporary file and a rename. `room` leaves blanks in the
    // start tag for later session numbers.
    bool WriteWhole(const std::vector<Attr>& attrs, const std::u16string& body, bool room,
                    const LogFn& log);

    const fs::path path_;
    std::mutex mu_;
    int fd_ = -1;
    bool ready_ = false;
    bool checked_ = false;  // CheckWhole found the body sound (or made it so)
    // The MsgId of every message in the file (read by CheckWhole, added by Append).
    std::unordered_set<std::u16string> ids_;
    std::vector<Attr> attrs_;
    uint64_t headOffset_ = 0;
    size_t headUnits_ = 0;
    uint64_t closeAt_ = 0;
    uint64_t end_ = 0;

    std::mutex flushMu_;
    std::condition_variable flushCv_;
    bool dirty_ = false, stop_ = false, idle_ = false;
    std::thread flusher_;
    std::vector<std::function<void(bool)>> waiting_;  // told after the next sync
};

}  // namespace parlovine::histfile
