// The address book of the logged-in number: the contact list, the groups, the
// address-book window and the open contact editors. Used on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contacts/ContactsDB.h"
#include "foundation/JxSysUtils.h"

namespace ombrix {

class TContactMgmt;

enum class EditorMode { New = 1, Edit = 2 };

// The address-book window (implemented by the windows layer).
class IAddressBookWindow {
public:
    virtual ~IAddressBookWindow() = default;
    virtual void SetCaption(const std::u16string& caption) = 0;
    virtual void SetBusy(bool busy) = 0;  // hourglass cursor
    virtual void ClearCards() = 0;
    virtual void ShowOwnerCard(const TimContact& own) = 0;
    virtual void AddCard(const ContactPtr& contact) = 0;
    virtual void RefreshCard(const ContactPtr& contact) = 0;
    virtual void RemoveCard(int32_t contactId) = 0;
    virtual void ShowWindow() = 0;
    // Asks the user whether to add the number as a contact; the text is the window's own copy.
    virtual void AskAddContact(std::string number) = 0;
};

// One open contact editor. It frees itself when it closes, after telling the
// manager through TContactMgmt::EditorClosed.
class IContactEditor {
public:
    virtual ~IContactEditor() = default;
    virtual void ShowEditor() = 0;
    virtual void CloseEditor() = 0;
};

// Makes the windows of the address book.
class IContactViews {
public:
    virtual ~IContactViews() = default;
    virtual std::unique_ptr<IAddressBookWindow> CreateAddressBook(TContactMgmt& manager) = 0;
    // appOwned: the application window owns the editor (edit mode); else it has no owner.
    virtual IContactEditor* CreateEditor(TContactMgmt& manager, ContactPtr contact, EditorMode mode,
                                         bool appOwned) = 0;
};

class TContactMgmt : public jx::TJxObject {
public:
    using CallContactEvent =
        std::function<void(int32_t userId, const std::u16string& displayAs, const std::string&)>;
    using ContactChangedEvent = std::function<void(int32_t contactId, int32_t userId)>;

    // views may be null (no windows: headless use and tests).
    TContactMgmt(int32_t ownerNumber, appdb::Database& connection, appdb::TextFn text,
                 IContactViews* views);
    ~TContactMgmt() override;

    CallContactEvent OnCallContact;
    ContactChangedEvent OnContactChanged;

    void ShowAddressBook();
    void NewContact(const std::u16string& number);
    void EditContact(const ContactPtr& contact);
    // Called by an editor as it closes; saved tells whether it stored its contact.
    void EditorClosed(IContactEditor* editor, bool saved);
    bool DeleteContact(int32_t contactId);
    bool AddContact(TimContact& contact);
    bool UpdateContact(const TimContact& contact);
    int32_t AddGroup(const std::u16string& caption);
    bool RenameGroup(int32_t groupId, const std::u16string& caption);
    bool DeleteGroup(int32_t groupId);
    void GetGroupNames(bool skip, std::vector<std::u16string>& list) const;
    const appdb::TNNameCodeList& Groups() const { return groups_; }
    void CallContact(int32_t userId, const std::string& displayAs, const std::string& number);
    void AskAddContact(const std::string& number);
    TimContact& OwnContact() { return store_.OwnContact(); }
    int IndexOfContact(int32_t contactId) const;
    const ContactList& Contacts() const { return contacts_; }
    // Reloads the contact list from the database.
    bool ReloadContacts();
    // Another connection changed the contacts (an import): the list and the
    // window's cards are read again.
    void ContactsChangedElsewhere();
    void CloseEditors();
    TContactsDB& Store() { return store_; }
    // Why the last contact or group operation failed; empty after a success.
    const std::string& LastError() const { return lastError_; }

private:
    struct OpenEditor {
        ContactPtr contact;
        EditorMode mode;
    };

    void openEditor(ContactPtr contact, EditorMode mode, bool appOwned);
    void reloadGroups();

    appdb::TextFn text_;
    IContactViews* views_;
    TContactsDB store_;
    ContactList contacts_;
    appdb::TNNameCodeList groups_;
    std::map<IContactEditor*, OpenEditor> editors_;
    std::unique_ptr<IAddressBookWindow> window_;
    std::string lastError_;
};

}  // namespace ombrix
