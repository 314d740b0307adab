// The mail client's contacts folder, as the import and export jobs see it: a
// list of items (1-based), each a contact item or something else, with Add
// and Save. On Linux the folder is a directory of vCard files; tests use the
// in-memory folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contactio/CardMapping.h"
#include "contactio/VCard.h"

namespace ombrix {

class IContactFolder {
public:
    virtual ~IContactFolder() = default;
    virtual int Count() = 0;
    // Item index (1..Count); nullopt when the item is not a contact item or cannot be read.
    virtual std::optional<ContactItem> Item(int index) = 0;
    // The same, read with the values last agreed on for it (see ContactItemFromCard); a later
    // Save of the item changes the lines it was read from.
    virtual std::optional<ContactItem> ItemAs(int index, const ContactItem& hint) {
        (void)hint;
        return Item(index);
    }
    // True when the folder was made by this open (it had no cards before).
    virtual bool IsNew() { return false; }
    // A new, empty contact item at the end; its index.
    virtual int Add() = 0;
    // Stores the item at index (a folder may hold the change until Flush); a new
    // item gets its EntryID here. False with error text when it cannot be stored.
    virtual bool Save(int index, ContactItem& item, std::string* error = nullptr) = 0;
    // How the item is named to the user.
    virtual std::string ItemName(int index) { return "item " + std::to_string(index); }
    // Why Item(index) gave nothing; empty when it can be read.
    virtual std::string ItemError(int) { return {}; }
    // Where the folder is, as the user knows it.
    virtual std::string Location() { return {}; }
    // A digest of the item as it is now, to tell later whether someone else changed
    // it; empty when the folder cannot tell.
    virtual std::string Fingerprint(int) { return {}; }
    // A digest of the item's bytes as they are (the fingerprint of earlier versions).
    virtual std::string ExactFingerprint(int) { return {}; }
    // The item's EntryID, also for an item that cannot be read; empty when unknown.
    virtual std::string KnownEntryID(int index) {
        auto item = Item(index);
        return item ? item->EntryID : std::string();
    }
    // Writes what Save queued; the items that could not be written, with why.
    virtual void Flush(std::vector<std::pair<int, std::string>>& failed) { (void)failed; }
};

// In memory: items are contact items or (for tests) other kinds.
class TMemoryContactFolder : public IContactFolder {
public:
    int Count() override { return static_cast<int>(items_.size()); }
    std::optional<ContactItem> Item(int index) override;
    int Add() override;
    bool Save(int index, ContactItem& item, std::string* error = nullptr) override;

    void AddItem(ContactItem item) { items_.push_back(std::move(item)); }
    void AddOtherItem() { items_.push_back(std::nullopt); }
    const std::vector<std::optional<ContactItem>>& Items() const { return items_; }
    int saves = 0;

private:
    std::vector<std::optional<ContactItem>> items_;
    int nextId_ = 1;
};

// A directory of vCard files ("*.vcf", 2.1, 3.0 or 4.0, one or more cards
// each); every card is an item. The EntryID is the card's UID, else the file
// name without ".vcf" (with "#n" for the n-th card of a file). Files are read
// once, as a stream. A save of an existing card is queued and Flush writes each
// file once, changing only the lines of the properties the contact maps, and
// only where the card is still what was read; a symbolic link is written
// through. A new item is a new 3.0 file whose UID is its EntryID. Files above
// vcard::kMaxFileBytes, empty files, broken cards and cards above
// vcard::kMaxCardText are items that cannot be read, each with its reason.
class TVCardFolder : public IContactFolder {
public:
    // Removes what an interrupted save left behind (TempName of any target). made: the
    // directory was made for this open.
    explicit TVCardFolder(std::string dir, bool made = false);

    int Count() override;
    std::optional<ContactItem> Item(int index) override;
    std::optional<ContactItem> ItemAs(int index, const ContactItem& hint) override;
    bool IsNew() override { return made_; }
    int Add() override;
    bool Save(int index, ContactItem& item, std::string* error = nullptr) override;
    std::string ItemName(int index) override;
    std::string ItemError(int index) override;
    std::string Location() override { return dir_; }
    std::string Fingerprint(int index) override;
    std::string ExactFingerprint(int index) override;
    std::string KnownEntryID(int index) override;
    void Flush(std::vector<std::pair<int, std::string>>& failed) override;

    const std::string& Dir() const { return dir_; }
    // The one temporary name a save of that file writes before it renames.
    static std::string TempName(const std::string& file);

private:
    struct Entry {
        std::string file;   // empty: added, not saved yet
        int card = 0;       // 0-based card of the file
        std::string error;  // why it cannot be read
        vcard::Card data;   // the card as read (mapped properties only)
        std::string id;     // its EntryID
        bool ownId = false;
        std::optional<ContactItem> hint;  // what it was last read as (ItemAs)
    };
    struct Pending {
        int index;
        std::vector<vcard::CardEdit> edits;
    };
    void scan();
    void readFile(const std::string& file);
    bool writeFile(const std::string& file, std::vector<Pending>& edits,
                   std::vector<std::pair<int, std::string>>& failed);
    Entry* entry(int index);
    std::string dir_;
    std::vector<Entry> entries_;
    bool scanned_ = false;
    std::map<std::string, std::vector<Pending>> pending_;
    bool made_ = false;
};

// The folder the mail-client jobs use: $OMBRIX_VCARD_FOLDER, else
// $XDG_DATA_HOME/contacts (~/.local/share/contacts).
std::string DefaultVCardFolder();

// Opens the mail client's contacts folder; null with error text when it is missing
// (create: make the directory, mode 0700, for an export).
using ContactFolderOpener =
    std::function<std::unique_ptr<IContactFolder>(bool create, std::string* error)>;
ContactFolderOpener VCardFolderOpener(std::string dir);

}  // namespace ombrix
