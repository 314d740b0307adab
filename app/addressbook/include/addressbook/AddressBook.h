// The address book's and contact editors' decisions, free of windows: quick
// jump by first letter (pinyin initials of GB2312 characters included), the
// call menu entries of a contact, display-name suggestions, deleting several
// cards, and what OK and closing do in a contact editor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contacts/ContactMgmt.h"

namespace ombrix {

// The pinyin initial ('A'..'Z') of a GB2312 level-1 character code (first byte
// * 256 + second byte); 0 for any other code.
char PinyinInitial(uint16_t code);
// The pinyin initial of the first character of a display name, 0 when it has none.
char DisplayNameInitial(const std::u16string& displayAs);
// Whether a card's display name answers the jump key (a letter or '1').
bool CardMatches(const std::u16string& displayAs, char16_t key);
// The card to focus for a jump key: the search starts after the focused card
// and wraps around to it. -1 when no card matches.
int JumpTo(const std::vector<std::u16string>& displayNames, int focused, char16_t key);
// A key pressed in the card view as a jump key: a-z upper-cased.
char16_t JumpKey(char16_t key);

// One entry of the call menus.
struct CallEntry {
    int tag;     // 0 UserID, 1 MPhone, 2 APhone, 3 CPhone, 4 HPhone, 5 FaxNumber
    int textId;  // 1409-1414, formatted with the number
    std::string number;
};
std::vector<CallEntry> CallEntries(const TimContact& contact);
// "(&N) text"
std::u16string NumberedCaption(int position, const std::u16string& text);

std::vector<std::u16string> SuggestDisplayAs(const std::u16string& first,
                                             const std::u16string& last,
                                             const std::u16string& company);

// A card chosen for deletion.
struct SelectedCard {
    int32_t contactId;
    bool own;
    std::u16string displayAs;
};
struct DeleteOutcome {
    std::vector<int32_t> deleted;
    std::u16string keptOwnName;          // "[name]" when the own card was selected
    std::vector<std::u16string> failed;  // names whose deletion failed
};
// Visits the cards from the last to the first; never deletes the own card.
DeleteOutcome DeleteCards(const std::vector<SelectedCard>& cards,
                          const std::function<bool(int32_t contactId)>& deleteContact);

// What a contact editor does with OK, closing and the question on closing.
class TContactEditorModel {
public:
    enum class Result {
        Close,            // close the editor
        NeedDisplayName,  // text 1202, stay open
        SaveFailed,       // the contact was not stored: say so, stay open
        Ask,              // closing with changes: ask Yes/No/Cancel (text 1201)
    };

    TContactEditorModel(TContactMgmt& manager, ContactPtr contact, EditorMode mode);

    // `boxes`: a copy of the contact with every box read into it.
    Result Ok(const TimContact& boxes);
    Result CloseQuery(const TimContact& boxes) const;
    // Yes to the question: store (an empty display name is allowed here).
    Result AnswerYes(const TimContact& boxes);

    // The value every box starts from.
    const TimContact& Contact() const { return *contact_; }
    const ContactPtr& ContactRef() const { return contact_; }
    EditorMode Mode() const { return mode_; }
    bool Saved() const { return saved_; }
    bool IsOwnCard() const;
    // The own card's number cannot be changed.
    bool NumberEditable() const { return !IsOwnCard(); }
    // Group shown for ContactGroup, -1 for none; the GroupID of a list position
    // (1 for none or for the last, "edit groups" entry).
    int GroupIndexOf(int32_t groupId) const;
    int32_t GroupIdAt(int index) const;

private:
    Result save(const TimContact& boxes);

    TContactMgmt& manager_;
    ContactPtr contact_;
    EditorMode mode_;
    bool saved_ = false;
};

// Window caption of an editor: the display name and text 1203, or text 1204.
std::u16string EditorCaption(const std::u16string& displayAs, const std::u16string& text1203,
                             const std::u16string& text1204);

// The group editor's three actions; each returns the text id to show (0: done).
class TGroupEditorModel {
public:
    explicit TGroupEditorModel(TContactMgmt& manager) : manager_(manager) {}
    int Add(const std::u16string& name);
    int Replace(int32_t selectedGroupId, const std::u16string& name);  // 0 id: none selected
    int Delete(int32_t selectedGroupId);
    bool Changed() const { return changed_; }
    // Whether replace and delete may be offered for a selected group.
    static bool Editable(int32_t groupId) { return groupId != 0 && groupId != 1; }

    static constexpr int kFailed = -1;  // the database refused: LastError() of the manager

private:
    TContactMgmt& manager_;
    bool changed_ = false;
};

}  // namespace ombrix

namespace ombrix {

// "mailto:" and the address, percent-encoded so that it cannot add headers;
// "mailto:" alone for an address of 4 characters or less.
std::string MailToUrl(const std::u16string& email);

}  // namespace ombrix
