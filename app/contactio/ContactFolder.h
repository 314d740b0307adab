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
#include <vector>

namespace ombrix {

// The properties the jobs read and write (texts UTF-16).
struct ContactItem {
    std::string EntryID;  // assigned by the folder when a new item is saved
    std::u16string FileAs, FirstName, LastName, CompanyName, Department, WebPage, JobTitle,
        Categories, PrimaryTelephoneNumber, MobileTelephoneNumber, BusinessTelephoneNumber,
        HomeTelephoneNumber, BusinessFaxNumber, Email1Address, BusinessAddressCountry,
        BusinessAddressState, BusinessAddress, BusinessAddressPostalCode, Body;
};

class IContactFolder {
public:
    virtual ~IContactFolder() = default;
    virtual int Count() = 0;
    // Item index (1..Count); nullopt when the item is not a contact item or cannot be read.
    virtual std::optional<ContactItem> Item(int index) = 0;
    // A new, empty contact item at the end; its index.
    virtual int Add() = 0;
    // Stores the item at index; a new item gets its EntryID here. False with
    // error text when it cannot be stored.
    virtual bool Save(int index, ContactItem& item, std::string* error = nullptr) = 0;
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

// A directory of vCard 3.0 files ("*.vcf", one contact each). The EntryID is
// the card's UID (the file name without ".vcf" when it has none). Files are
// replaced atomically and listed in name order.
class TVCardFolder : public IContactFolder {
public:
    explicit TVCardFolder(std::string dir);

    int Count() override;
    std::optional<ContactItem> Item(int index) override;
    int Add() override;
    bool Save(int index, ContactItem& item, std::string* error = nullptr) override;

    const std::string& Dir() const { return dir_; }

private:
    void scan();
    std::string dir_;
    std::vector<std::string> files_;  // empty name: added, not saved yet
    bool scanned_ = false;
};

std::string ContactItemToVCard(const ContactItem& item);
// nullopt when the text is not a vCard.
std::optional<ContactItem> ContactItemFromVCard(const std::string& text);

// The folder the mail-client jobs use: $OMBRIX_VCARD_FOLDER, else
// $XDG_DATA_HOME/contacts (~/.local/share/contacts).
std::string DefaultVCardFolder();

// Opens the mail client's contacts folder; null with error text when it is missing
// (create: make the directory, mode 0700, for an export).
using ContactFolderOpener =
    std::function<std::unique_ptr<IContactFolder>(bool create, std::string* error)>;
ContactFolderOpener VCardFolderOpener(std::string dir);

}  // namespace ombrix
