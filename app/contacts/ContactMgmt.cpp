/*
 * Connects the contact store_ to an address-book window and contact editors created through the
 * optional IContactViews. It keeps the loaded contacts_, the groups_ and a map from each open
 * editor to its contact and mode. Editors report back through EditorClosed, which updates
 * contacts_, the window and the OnContactChanged listener after a save. Each store call copies the
 * store's LastError into lastError_. Without views, or when no window is created, every window
 * step is skipped and the list operations still run.
 */
#include "contacts/ContactMgmt.h"
#include "foundation/Funbase.h"

#include <algorithm>

namespace ombrix {

TContactMgmt::TContactMgmt(int32_t ownerNumber, appdb::Database& connection, appdb::TextFn text,
                           IContactViews* views)
    : text_(text), views_(views), store_(ownerNumber, connection, std::move(text)) {
    if (views_) {
        window_ = views_->CreateAddressBook(*this);
        // The caption is set only when a window exists and a text function was given.
        if (window_ && text_) window_->SetCaption(jx::Utf8ToUtf16(text_(1408)));
    }
}

TContactMgmt::~TContactMgmt() {
    // Editors are closed while window_ still exists, because a saved editor closing calls back
    // into EditorClosed, which may add or refresh cards.
    CloseEditors();
    window_.reset();
}

void TContactMgmt::ShowAddressBook() {
    if (window_) {
        // The busy state covers clearing and refilling the window. Cards are added only after the
        // reload, from whatever contacts_ then holds.
        window_->SetBusy(true);
        window_->ClearCards();
        window_->ShowOwnerCard(store_.OwnContact());
    }
    ReloadContacts();
    if (window_) {
        for (const auto& c : contacts_) window_->AddCard(c);
        window_->SetBusy(false);
        window_->ShowWindow();
    }
}

bool TContactMgmt::ReloadContacts() {
    bool ok = store_.LoadContacts(contacts_);
    lastError_ = store_.LastError();
    return ok;
}

void TContactMgmt::ContactsChangedElsewhere() {
    // Groups and contacts are reloaded even when no window is shown.
    reloadGroups();
    ReloadContacts();
    if (!window_) return;
    window_->ClearCards();
    window_->ShowOwnerCard(store_.OwnContact());
    for (const auto& c : contacts_) window_->AddCard(c);
}

void TContactMgmt::reloadGroups() {
    store_.LoadGroups(groups_);
}

void TContactMgmt::openEditor(ContactPtr contact, EditorMode mode, bool appOwned) {
    if (!views_) return;
    IContactEditor* editor = views_->CreateEditor(*this, contact, mode, appOwned);
    if (!editor) return;
    // The map holds a shared pointer, which keeps the contact alive for as long as its editor
    // stays open.
    editors_[editor] = OpenEditor{std::move(contact), mode};
    editor->ShowEditor();
}

void TContactMgmt::NewContact(const std::u16string& number) {
    reloadGroups();
    auto contact = std::make_shared<TimContact>();
    // A new contact is owned by the user of the store's own contact and starts with the given
    // number as APhone.
    contact->OwnerNuv = store_.OwnContact().UserID;
    contact->APhone = number;
    openEditor(std::move(contact), EditorMode::New, false);
}

void TContactMgmt::EditContact(const ContactPtr& contact) {
    if (!contact) return;
    reloadGroups();
    openEditor(contact, EditorMode::Edit, true);
}

void TContactMgmt::EditorClosed(IContactEditor* editor, bool saved) {
    auto it = editors_.find(editor);
    // Editors that are not in the map, including ones already closed, are ignored.
    if (it == editors_.end()) return;
    OpenEditor closed = std::move(it->second);
    // The entry is erased before any callback runs, so a callback cannot find this editor again.
    editors_.erase(it);
    if (!saved) return;  // an unsaved new contact goes with its last reference
    if (OnContactChanged) OnContactChanged(closed.contact->ContactID, closed.contact->UserID);
    // A new contact joins contacts_ and the window only once it is saved. An edited one is already
    // listed and only needs a refresh.
    if (closed.mode == EditorMode::New) {
        contacts_.push_back(closed.contact);
        if (window_) window_->AddCard(closed.contact);
    } else if (window_) {
        window_->RefreshCard(closed.contact);
    }
}

bool TContactMgmt::DeleteContact(int32_t contactId) {
    bool ok = store_.DeleteContact(contactId);
    lastError_ = store_.LastError();
    // contacts_ and the window change only after the store delete succeeds. Listeners then receive
    // 0 as the user id.
    if (!ok) return false;
    int index = IndexOfContact(contactId);
    if (index >= 0) contacts_.erase(contacts_.begin() + index);
    if (window_) window_->RemoveCard(contactId);
    if (OnContactChanged) OnContactChanged(contactId, 0);
    return true;
}

bool TContactMgmt::AddContact(TimContact& contact) {
    // A nonzero id from the store counts as success. Unlike a saved editor, this leaves contacts_
    // and the window untouched.
    bool ok = store_.InsertContact(contact) != 0;
    lastError_ = store_.LastError();
    return ok;
}

bool TContactMgmt::UpdateContact(const TimContact& contact) {
    bool ok = store_.UpdateContact(contact);
    lastError_ = store_.LastError();
    return ok;
}

int32_t TContactMgmt::AddGroup(const std::u16string& caption) {
    int32_t id = store_.AddGroup(caption);
    lastError_ = store_.LastError();
    // Groups are reloaded whether or not the store call succeeded, and the same holds for
    // RenameGroup and DeleteGroup.
    reloadGroups();
    return id;
}

bool TContactMgmt::RenameGroup(int32_t groupId, const std::u16string& caption) {
    bool ok = store_.RenameGroup(groupId, caption);
    lastError_ = store_.LastError();
    reloadGroups();
    return ok;
}

bool TContactMgmt::DeleteGroup(int32_t groupId) {
    bool ok = store_.DeleteGroup(groupId);
    lastError_ = store_.LastError();
    reloadGroups();
    return ok;
}

void TContactMgmt::GetGroupNames(bool skip, std::vector<std::u16string>& list) const {
    // When skip is true, list is left exactly as the caller passed it.
    if (skip) return;
    groups_.AssignNamesTo(list);
}

void TContactMgmt::CallContact(int32_t userId, const std::string& displayAs,
                               const std::string& number) {
    if (OnCallContact) OnCallContact(userId, jx::Utf8ToUtf16(displayAs), number);
}

void TContactMgmt::AskAddContact(const std::string& number) {
    if (window_) window_->AskAddContact(number);
}

int TContactMgmt::IndexOfContact(int32_t contactId) const {
    auto it = std::find_if(contacts_.begin(), contacts_.end(),
                           [&](const ContactPtr& c) { return c->ContactID == contactId; });
    // The search is linear and returns -1 when no contact has that id.
    return it == contacts_.end() ? -1 : static_cast<int>(it - contacts_.begin());
}

void TContactMgmt::CloseEditors() {
    // Each editor removes itself from the list through EditorClosed.
    std::vector<IContactEditor*> open;
    // Keys are copied first, because closing an editor erases it from editors_ during the loop.
    for (const auto& [editor, _] : editors_) open.push_back(editor);
    for (IContactEditor* editor : open) {
        // The count check skips editors already removed, and the final clear drops any that did
        // not remove themselves.
        if (editors_.count(editor)) editor->CloseEditor();
    }
    editors_.clear();
}

}  // namespace ombrix
