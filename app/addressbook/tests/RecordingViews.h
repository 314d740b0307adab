// Address book windows that only record what the manager asks of them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "addressbook/AddressBook.h"
#include "appdb/UserAccount.h"
#include "foundation/Funbase.h"

namespace ombrix {

// Implements the contact views with windows that do nothing. Each add-contact question is recorded
// in asked, and each opened editor with its mode in opened, for tests to inspect.
struct RecordingViews : IContactViews {
    struct Window : IAddressBookWindow {
        Window(RecordingViews& v, TContactMgmt& m) : views(v), manager(m) {}
        void SetCaption(const std::u16string&) override {}
        void SetBusy(bool) override {}
        void ClearCards() override {}
        void ShowOwnerCard(const TimContact&) override {}
        void AddCard(const ContactPtr&) override {}
        void RefreshCard(const ContactPtr&) override {}
        void RemoveCard(int32_t) override {}
        void ShowWindow() override {}
        // The number arrives by value, so the recorded copy outlives the caller's string. With
        // answerYes set, it calls NewContact as the window's Yes would.
        void AskAddContact(std::string number) override {
            views.asked.push_back(number);
            if (views.answerYes) manager.NewContact(jx::Utf8ToUtf16(number));
        }
        RecordingViews& views;
        TContactMgmt& manager;
    };
    struct Editor : IContactEditor {
        void ShowEditor() override {}
        void CloseEditor() override {}
    };
    std::unique_ptr<IAddressBookWindow> CreateAddressBook(TContactMgmt& m) override {
        return std::make_unique<Window>(*this, m);
    }
    // Each editor is kept in editors, so the raw pointer returned stays valid for the life of this
    // object. The last argument is ignored.
    IContactEditor* CreateEditor(TContactMgmt&, ContactPtr contact, EditorMode mode,
                                 bool) override {
        opened.push_back({contact, mode});
        editors.push_back(std::make_unique<Editor>());
        return editors.back().get();
    }
    // Answer the add-contact question with Yes, as the window does.
    bool answerYes = false;
    std::vector<std::string> asked;
    std::vector<std::pair<ContactPtr, EditorMode>> opened;
    std::vector<std::unique_ptr<Editor>> editors;
};

}  // namespace ombrix
