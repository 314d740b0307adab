/*
 * Provides two contact folders addressed by 1-based indexes: an in-memory list, and a directory of
 * .vcf files in which every card found is one entry. TVCardFolder scans lazily on first use,
 * reading files in sorted name order, and keeps unreadable files and stream problems as entries
 * with an error. Save writes a new card to its own file at once but only queues edits to existing
 * cards. Flush applies the queued edits file by file: it checks that each card still has the bytes
 * first read, rewrites the file through a temporary copy, then rereads it so entries take the new
 * positions and fingerprints. VCardFolderOpener returns a function that checks for, or creates,
 * the directory before constructing the folder.
 */
#include "contactio/ContactFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "appdb/UserAccount.h"
#include "contacts/Contact.h"
#include "contacts/ContactFields.h"
#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"
#include "textfiles/TextFiles.h"

namespace fs = std::filesystem;

namespace ombrix {

// ---- in memory ---------------------------------------------------------------

std::optional<ContactItem> TMemoryContactFolder::Item(int index) {
    // Indexes outside 1..Count give nullopt.
    if (index < 1 || index > Count()) return std::nullopt;
    return items_[static_cast<size_t>(index - 1)];
}

int TMemoryContactFolder::Add() {
    // The new slot holds an empty item; its index is the new Count.
    items_.push_back(ContactItem{});
    return Count();
}

bool TMemoryContactFolder::Save(int index, ContactItem& item, std::string* error) {
    // Refuses an index out of range or a slot holding no item.
    if (index < 1 || index > Count() || !items_[static_cast<size_t>(index - 1)]) {
        if (error) *error = "no such contact item";
        return false;
    }
    // An empty EntryID becomes "MEM" plus the counter's current value. It is written back into the
    // caller's item, so the caller learns the id.
    if (item.EntryID.empty()) item.EntryID = "MEM" + std::to_string(nextId_++);
    items_[static_cast<size_t>(index - 1)] = item;
    // Counts the successful saves.
    ++saves;
    return true;
}

// ---- vCard folder ---------------------------------------------------------------

namespace {

using vcard::Card;
using vcard::Property;

bool isTemp(const std::string& name) {
    // Matches TempName of a ".vcf" file: "a.vcf" gives ".a.vcf.tmp", 10 characters. The length
    // test keeps the compare inside the name.
    return name.size() > 9 && name[0] == '.' && name.compare(name.size() - 8, 8, ".vcf.tmp") == 0;
}

// Letters, digits, '-', '_' and '.' only: an id never names another folder.
std::string fileNameFor(const std::string& entryId) {
    // Every other byte, including each byte of a UTF-8 character, becomes '_': "a b/c" gives
    // "a_b_c". An empty or overlong result is replaced by a fresh NewContactEntryID.
    std::string out;
    for (char c : entryId)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    if (out.empty() || out.size() > 200) out = NewContactEntryID();
    return out;
}

// A file's bytes as a stream, through a descriptor of our own.
class FileSource {
public:
    // A failed open leaves fd_ at -1, so ok() is false and errno still holds the open error for
    // the caller.
    explicit FileSource(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileSource() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Retries on EINTR. Any other error is kept in failed_ and returns 0, the same as end of file,
    // so callers check failed() after a 0.
    size_t read(char* buffer, size_t size) {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed_ = errno;
                return 0;
            }
            return static_cast<size_t>(n);
        }
    }
    int failed() const { return failed_; }

private:
    int fd_;
    int failed_ = 0;
};

// Where a write of the folder's file goes: through a symbolic link to its file.
std::string writeTarget(const std::string& path) {
    // A link that resolves is replaced at the file it points to, so the link itself stays.
    // Otherwise, including a broken link, the path itself is written.
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        fs::path real = fs::canonical(path, ec);
        if (!ec) return real.string();
    }
    return path;
}

// Writes the bytes that produce() hands over into target through its one temporary
// name, keeping the mode of the file it replaces.
bool replaceFile(const std::string& target, const std::function<bool(int fd)>& produce,
                 std::string* error) {
    // The temporary name sits in the target's own directory, so the rename stays within one file
    // system.
    const fs::path t(target);
    const std::string name = t.filename().string();
    const std::string tmp = (t.parent_path() / TVCardFolder::TempName(name)).string();
    auto fail = [&](const std::string& what) {
        if (error) *error = name + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    struct stat st {};
    // The new file takes the permission bits of the one it replaces, or 0600 when there is none.
    mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    ::unlink(tmp.c_str());
    // The stale temporary was unlinked just above. O_EXCL and O_NOFOLLOW then refuse anything that
    // reappears at that name, a link included.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("create");
    if (!produce(fd)) {
        // Saved so that close and unlink cannot change the error reported.
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        return fail("write");
    }
    ::fchmod(fd, mode);
    // The data is synced and closed before the rename, and the first error is kept. On any failure
    // the temporary is removed and the target keeps its old content.
    int syncError = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && syncError == 0) syncError = errno;
    if (syncError != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = syncError ? syncError : errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("write");
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    // Loops over partial writes and retries on EINTR.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string sizeText(uintmax_t bytes) {
    // Rounds up: 1025 bytes gives "2 KB", 1048577 gives "2 MB", 0 gives "0 KB".
    return bytes >= 1024 * 1024 ? std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MB"
                                : std::to_string((bytes + 1023) / 1024) + " KB";
}

std::string uidOf(const Card& card) {
    const Property* uid = card.Find("UID");
    // The UID text with vCard escapes undone, or empty when the card has none.
    return uid ? vcard::Unescape(uid->Text()) : std::string();
}

}  // namespace

// Removes regular files left under temporary names by interrupted writes. Errors are ignored, and
// a directory that cannot be listed is simply skipped.
TVCardFolder::TVCardFolder(std::string dir, bool made) : dir_(std::move(dir)), made_(made) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
        std::string name = e.path().filename().string();
        if (isTemp(name) && e.is_regular_file(ec)) fs::remove(e.path(), ec);
    }
}

std::string TVCardFolder::TempName(const std::string& file) {
    // "Ann.vcf" gives ".Ann.vcf.tmp".
    return "." + file + ".tmp";
}

void TVCardFolder::readFile(const std::string& file) {
    // Drops the four-character ".vcf" suffix, which scan guarantees.
    const std::string stem = file.substr(0, file.size() - 4);
    // A refused file still becomes one entry, carrying the stem as its id and the reason as its
    // error, so it is counted and reported.
    auto refuse = [&](std::string why) {
        Entry e;
        e.file = file;
        e.error = std::move(why);
        e.id = stem;
        e.ownId = false;
        entries_.push_back(std::move(e));
    };
    FileSource in(dir_ + "/" + file);
    struct stat st {};
    // strerror reads the errno left by the failed open or fstat.
    if (!in.ok() || ::fstat(in.fd(), &st) != 0) return refuse(std::strerror(errno));
    const auto size = static_cast<uintmax_t>(st.st_size);
    if (size > vcard::kMaxFileBytes)
        return refuse("larger than " + sizeText(vcard::kMaxFileBytes) + " (" + sizeText(size) +
                      ")");
    if (size == 0) return refuse("the file is empty");
    int cards = 0;
    std::vector<std::string> problems;
    vcard::ReadCardStream([&in](char* b, size_t n) { return in.read(b, n); },
                          [&](Card&& card) {
                              Entry e;
                              e.file = file;
                              e.card = cards++;
                              e.id = uidOf(card);
                              e.ownId = !e.id.empty();
                              // Without a UID, the first card is named by the stem and later ones
                              // "stem#N" with N counted from 1, so the third card is "stem#3".
                              if (e.id.empty())
                                  e.id = e.card ? stem + "#" + std::to_string(e.card + 1) : stem;
                              e.error = card.problem;
                              e.data = std::move(card);
                              entries_.push_back(std::move(e));
                          },
                          [&](std::string problem) { problems.push_back(std::move(problem)); });
    // A read error is appended after the cards that were read before it.
    if (in.failed()) problems.push_back(std::strerror(in.failed()));
    for (auto& problem : problems) {
        Entry e;
        e.file = file;
        // Problem entries have card -1 and no id, so they never match a card when the file is
        // rewritten.
        e.card = -1;
        e.error = std::move(problem);
        entries_.push_back(std::move(e));
    }
    // A file with neither cards nor problems gets one refusal entry.
    if (cards == 0 && problems.empty()) refuse("there is no vCard in it");
}

void TVCardFolder::scan() {
    // Runs once only; files added to the directory afterwards are not seen by this folder.
    if (scanned_) return;
    scanned_ = true;
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
        if (!e.is_regular_file(ec)) continue;
        std::string name = e.path().filename().string();
        // Regular files whose last four characters are ".vcf" in any case.
        if (name.size() > 4 && jx::IEquals(std::string_view(name).substr(name.size() - 4), ".vcf"))
            files.push_back(name);
    }
    // Sorting makes the indexes the same on every scan of an unchanged directory.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) readFile(file);
}

TVCardFolder::Entry* TVCardFolder::entry(int index) {
    scan();
    // Null outside 1..Count.
    if (index < 1 || index > Count()) return nullptr;
    return &entries_[static_cast<size_t>(index - 1)];
}

int TVCardFolder::Count() {
    scan();
    return static_cast<int>(entries_.size());
}

std::string TVCardFolder::ItemName(int index) {
    const Entry* e = entry(index);
    if (!e) return {};
    // An entry added but not yet saved has no file.
    if (e->file.empty()) return "new card";
    // The first card, problem entries (card -1) and refused files (data.end of 0) are named by the
    // file alone; other cards get a 1-based number, such as "x.vcf, card 2".
    if (e->card <= 0 || (!e->error.empty() && e->data.end == 0)) return e->file;
    return e->file + ", card " + std::to_string(e->card + 1);
}

std::string TVCardFolder::ItemError(int index) {
    const Entry* e = entry(index);
    return e ? e->error : std::string("no such item");
}

std::string TVCardFolder::Fingerprint(int index) {
    const Entry* e = entry(index);
    return e ? e->data.fingerprint : std::string();
}

std::string TVCardFolder::ExactFingerprint(int index) {
    const Entry* e = entry(index);
    return e ? e->data.exact : std::string();
}

std::string TVCardFolder::KnownEntryID(int index) {
    const Entry* e = entry(index);
    // Only an id taken from the card's UID; a stem-derived id gives empty.
    return e && e->ownId ? e->id : std::string();
}

std::optional<ContactItem> TVCardFolder::Item(int index) {
    const Entry* e = entry(index);
    // Entries with an error give nullopt; a new, unsaved entry gives an empty item.
    if (!e || !e->error.empty()) return std::nullopt;
    if (e->file.empty()) return ContactItem{};
    ContactItem item = ContactItemFromCard(e->data, e->hint ? &*e->hint : nullptr);
    item.EntryID = e->id;
    item.OwnId = e->ownId;
    return item;
}

std::optional<ContactItem> TVCardFolder::ItemAs(int index, const ContactItem& hint) {
    Entry* e = entry(index);
    if (!e) return std::nullopt;
    // The hint stays on the entry, so later Item and Save calls use it too.
    e->hint = hint;
    return Item(index);
}

int TVCardFolder::Add() {
    // Scanning first puts the new entry after all scanned ones.
    scan();
    entries_.push_back({});
    return Count();
}

bool TVCardFolder::Save(int index, ContactItem& item, std::string* error) {
    Entry* e = entry(index);
    if (!e || !e->error.empty()) {
        // An error entry is refused with its own error.
        if (error) *error = e ? e->error : "no such contact item";
        return false;
    }
    if (e->file.empty()) {
        // The contact's own id is the new card's UID.
        if (item.EntryID.empty()) item.EntryID = NewContactEntryID();
        std::string name = fileNameFor(item.EntryID) + ".vcf";
        std::error_code ec;
        // Tries "x.vcf", then "x-2.vcf", "x-3.vcf" and so on. The is_symlink test also skips a
        // broken link, for which exists is false.
        for (int n = 2; fs::exists(dir_ + "/" + name, ec) || fs::is_symlink(dir_ + "/" + name, ec);
             ++n)
            name = fileNameFor(item.EntryID) + "-" + std::to_string(n) + ".vcf";
        const std::string text = ContactItemToVCard(item);
        if (!replaceFile(
                dir_ + "/" + name, [&](int fd) { return writeAll(fd, text); }, error))
            return false;
        // The written text is read back so the entry holds the same card data a scan of the file
        // would give.
        auto read = vcard::ReadCards(text);
        e->file = name;
        e->card = 0;
        e->id = item.EntryID;
        e->ownId = true;
        if (!read.cards.empty()) e->data = std::move(read.cards.front());
        return true;
    }
    // Edits are computed against the card as read and queued per file until Flush. With no edits,
    // nothing is queued.
    auto edits = CardEdits(e->data, item, e->hint ? &*e->hint : nullptr);
    if (!edits.empty()) pending_[e->file].push_back({index, std::move(edits)});
    return true;
}

bool TVCardFolder::writeFile(const std::string& file, std::vector<Pending>& pending,
                             std::vector<std::pair<int, std::string>>& failed) {
    const std::string path = dir_ + "/" + file;
    // Every queued card of the file fails with the same reason.
    auto failAll = [&](const std::string& why) {
        for (const auto& p : pending) failed.emplace_back(p.index, why);
        return false;
    };
    // A file the user made read-only stays as it is, also for root, whom the mode does not stop.
    struct stat st {};
    // The file is refused when it has no write bit at all, or when access() denies writing.
    if (::stat(path.c_str(), &st) == 0 &&
        ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0))
        return failAll(file + " is read-only; the card is left as it is");
    // Each card is changed only where it is still what was read.
    std::map<size_t, std::string> now;
    {
        FileSource in(path);
        if (!in.ok()) return failAll(file + ": " + std::strerror(errno));
        vcard::ReadCardStream([&in](char* b, size_t n) { return in.read(b, n); },
                              [&](Card&& c) { now[c.begin] = c.exact; }, [](std::string) {});
    }
    std::vector<vcard::CardEdit> edits;
    std::vector<Pending> kept;
    for (auto& p : pending) {
        const Card& card = entries_[static_cast<size_t>(p.index - 1)].data;
        auto it = now.find(card.begin);
        // A card that moved or changed since it was read loses only its own edits; the other cards
        // of the file still go ahead.
        if (it == now.end() || it->second != card.exact) {
            failed.emplace_back(p.index,
                                file + " changed while it was written; the card is left as it is");
            continue;
        }
        for (auto& e : p.edits) edits.push_back(std::move(e));
        kept.push_back(p);
    }
    // False when no card is left to write.
    if (kept.empty()) return false;
    // Sorting by start applies the edits in file order; a stable sort keeps queue order for equal
    // starts.
    std::stable_sort(
        edits.begin(), edits.end(),
        [](const vcard::CardEdit& a, const vcard::CardEdit& b) { return a.begin < b.begin; });
    std::string why;
    bool ok = replaceFile(
        writeTarget(path),
        [&](int out) {
            FileSource in(path);
            if (!in.ok()) return false;
            std::vector<char> buffer(64 * 1024);
            size_t pos = 0;  // bytes of the old file consumed
            // Moves through the old file up to until, copying when write is true. While skipping,
            // reaching the end early ends the skip without error; while copying, it fails the
            // write.
            auto copyTo = [&](size_t until, bool write) {
                while (pos < until) {
                    size_t n = in.read(buffer.data(), std::min(buffer.size(), until - pos));
                    if (n == 0) return in.failed() == 0 && !write;
                    if (write && !writeAll(out, std::string_view(buffer.data(), n))) return false;
                    pos += n;
                }
                return true;
            };
            for (const auto& e : edits) {
                // Copies the bytes before the edit, writes the new text, then skips the replaced
                // range of the old file.
                if (!copyTo(e.begin, true) || !writeAll(out, e.text) || !copyTo(e.end, false))
                    return false;
            }
            // Copies the rest of the old file after the last edit.
            for (;;) {
                size_t n = in.read(buffer.data(), buffer.size());
                if (n == 0) return in.failed() == 0;
                if (!writeAll(out, std::string_view(buffer.data(), n))) return false;
            }
        },
        &why);
    if (!ok) {
        // All cards that passed the check fail with the reason from replaceFile.
        for (const auto& p : kept) failed.emplace_back(p.index, why);
        return false;
    }
    // The entries of the file take the cards as they are now (places and fingerprints).
    FileSource in(path);
    std::vector<Card> cards;
    // Rereads the path just written, so the entries take the new positions that later edits are
    // checked against.
    vcard::ReadCardStream([&in](char* b, size_t n) { return in.read(b, n); },
                          [&](Card&& c) { cards.push_back(std::move(c)); }, [](std::string) {});
    for (auto& e : entries_)
        if (e.file == file && e.card >= 0 && static_cast<size_t>(e.card) < cards.size())
            e.data = std::move(cards[static_cast<size_t>(e.card)]);
    return true;
}

void TVCardFolder::Flush(std::vector<std::pair<int, std::string>>& failed) {
    // Each file is written on its own, and failures are added to failed. The queue is cleared for
    // failed files too, so their edits are not retried.
    for (auto& [file, pending] : pending_) writeFile(file, pending, failed);
    pending_.clear();
}

std::string DefaultVCardFolder() {
    // The first non-empty of OMBRIX_VCARD_FOLDER and XDG_DATA_HOME/contacts is used. Otherwise
    // HOME/.local/share/contacts is used, or ./.local/share/contacts when HOME is unset.
    if (const char* d = std::getenv("OMBRIX_VCARD_FOLDER"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/contacts";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.local/share/contacts";
}

ContactFolderOpener VCardFolderOpener(std::string dir) {
    // The directory is captured by value, so each call of the opener works on the same path.
    return [dir](bool create, std::string* error) -> std::unique_ptr<IContactFolder> {
        std::error_code ec;
        bool made = false;
        // The directory is created only on request and only when missing; made records whether
        // this call created it, and a new directory gets mode 0700.
        if (create && !fs::exists(dir, ec)) {
            made = fs::create_directories(dir, ec);
            if (!ec) ::chmod(dir.c_str(), 0700);
        }
        // A missing path, or one that is not a directory, gives null with an error.
        if (!fs::is_directory(dir, ec)) {
            if (error) *error = "the contacts folder " + dir + " does not exist";
            return nullptr;
        }
        return std::make_unique<TVCardFolder>(dir, made);
    };
}

}  // namespace ombrix
