#include "contactio/ImportExport.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "appdb/UserAccount.h"
#include "appdb/UserData.h"
#include "contactio/ContactFile.h"
#include "contacts/ContactFields.h"
#include "foundation/AsciiText.h"
#include "foundation/Funbase.h"

namespace ombrix {

TCustomHelper::TCustomHelper(TContactsDB& store, Notify notify, const std::atomic<bool>& cancel)
    : store_(store), notify_(std::move(notify)), cancel_(cancel) {}

JobResult TCustomHelper::Run(const std::string& fileName) {
    JobResult result;
    try {
        result = DoRun(fileName);
    } catch (const std::exception& e) {
        error_ = e.what();
        result = JobResult::Failed;
    }
    if (result == JobResult::Finished && Cancelled()) result = JobResult::Cancelled;
    SortNotes();
    JobProgress end{JobProgress::Event::End,
                    total_,
                    succeeded_,
                    failed_,
                    result,
                    result == JobResult::Failed ? error_ : std::string(),
                    std::move(notes_),
                    shortened_};
    if (notify_) notify_(end);
    return result;
}

void TCustomHelper::DoBegin(int32_t total) {
    total_ = total;
    JobProgress p;
    p.event = JobProgress::Event::Begin;
    p.total = total_;
    if (notify_) notify_(p);
}

void TCustomHelper::DoProgress(bool ok) {
    ++(ok ? succeeded_ : failed_);
    JobProgress p;
    p.event = JobProgress::Event::Progress;
    p.total = total_;
    p.succeeded = succeeded_;
    p.failed = failed_;
    if (notify_) notify_(p);
}

void TCustomHelper::MoveToFailed() {
    if (succeeded_ > 0) --succeeded_, ++failed_;
}

void TCustomHelper::Note(std::string item, std::string text, bool refused) {
    notes_.push_back({std::move(item), std::move(text), refused});
}

void TCustomHelper::CutToColumns(TimContact& c, const std::string& item) {
    for (const auto& f : ContactFields()) {
        if (auto member = std::get_if<std::u16string TimContact::*>(&f.member)) {
            if (CutToLength(c.**member, f.maxLength)) {
                ++shortened_;
                Note(item,
                     FieldLabel(f) + " cut to " + std::to_string(f.maxLength) +
                         " characters (the card keeps all of it)",
                     false);
            }
        } else if (auto key = std::get_if<std::string TimContact::*>(&f.member)) {
            // Ids are keys: a cut one would name another contact, so it is refused.
            if (f.maxLength > 0 && (c.**key).size() > static_cast<size_t>(f.maxLength))
                throw std::length_error(FieldLabel(f) + " longer than " +
                                        std::to_string(f.maxLength) + " characters");
        }
    }
}

std::string TCustomHelper::FieldLabel(const ContactField& f) const {
    std::string label = f.labelText ? store_.Text(f.labelText) : std::string();
    while (!label.empty() && (label.back() == ':' || label.back() == ' ')) label.pop_back();
    return label.empty() ? std::string(f.column) : label;
}

void TCustomHelper::SortNotes() {
    std::stable_partition(notes_.begin(), notes_.end(), [](const JobNote& n) { return n.refused; });
}

JobResult TCustomHelper::Fail(std::string error) {
    error_ = std::move(error);
    return JobResult::Failed;
}

int32_t TCustomHelper::GroupIDFor(const std::u16string& caption) {
    if (caption.empty()) return 1;
    int32_t id = store_.FindGroupByCaption(caption);
    if (id == 0) id = store_.AddGroup(caption);
    return id == 0 ? 1 : id;
}

// ---- mail-client folder ---------------------------------------------------------

namespace {

void contactToItem(const TimContact& c, ContactItem& i) {
    for (const auto& f : ContactFields()) {
        auto member = f.Text();
        if (!member || !f.itemProperty) continue;
        if (std::u16string* v = i.Property(f.itemProperty)) *v = c.*member;
    }
}

// The item's values as the address book stores them (cut to the columns).
TimContact storedContact(const ContactItem& item) {
    TimContact c;
    for (const auto& f : ContactFields()) {
        auto member = f.Text();
        if (!member || !f.itemProperty) continue;
        if (const std::u16string* v = item.Property(f.itemProperty)) {
            c.*member = *v;
            CutToLength(c.*member, f.maxLength);
        }
    }
    return c;
}

// What tells a person from another: the name, and a number or the e-mail address beside it.
struct Identity {
    std::u16string shown, names;
    std::vector<std::u16string> numbers;
    std::u16string email;
};

Identity identityOf(const TimContact& c) {
    Identity id;
    id.shown = c.DisplayAs;
    if (!c.FirstName.empty() || !c.LastName.empty()) id.names = c.FirstName + u'\x1f' + c.LastName;
    for (const std::u16string* n : {&c.APhone, &c.MPhone, &c.CPhone, &c.HPhone, &c.FaxNumber}) {
        std::u16string digits;
        for (char16_t ch : *n)
            if ((ch >= u'0' && ch <= u'9') || (ch == u'+' && digits.empty())) digits += ch;
        if (!digits.empty()) id.numbers.push_back(std::move(digits));
    }
    id.email = jx::AsciiLower(c.EMail);
    return id;
}

bool sameName(const Identity& a, const Identity& b) {
    return (!a.shown.empty() && a.shown == b.shown) || (!a.names.empty() && a.names == b.names);
}

bool samePerson(const Identity& a, const Identity& b) {
    if (!sameName(a, b)) return false;
    if (!a.email.empty() && a.email == b.email) return true;
    for (const auto& n : a.numbers)
        if (std::find(b.numbers.begin(), b.numbers.end(), n) != b.numbers.end()) return true;
    return false;
}

// Looks people up by name; a match must also share a number or the e-mail address.
template <typename Key>
class People {
public:
    void Add(Key key, Identity id) {
        if (!id.shown.empty()) byName_.emplace(id.shown, all_.size());
        if (!id.names.empty() && id.names != id.shown) byName_.emplace(id.names, all_.size());
        all_.push_back({std::move(key), std::move(id)});
    }
    // The first one that is the same person and that taken() does not exclude.
    template <typename Taken>
    std::optional<Key> Find(const Identity& id, Taken&& taken) const {
        for (const std::u16string* name : {&id.shown, &id.names}) {
            if (name->empty()) continue;
            auto [from, to] = byName_.equal_range(*name);
            for (auto it = from; it != to; ++it) {
                const auto& [key, other] = all_[it->second];
                if (!taken(key) && samePerson(id, other)) return key;
            }
        }
        return std::nullopt;
    }

private:
    std::vector<std::pair<Key, Identity>> all_;
    std::unordered_multimap<std::u16string, size_t> byName_;
};

}  // namespace

namespace {

// The card's values as the address book would have stored them (cut to the columns).
std::vector<std::u16string> storedValues(const ContactItem& item) {
    return CardValues(storedContact(item));
}

// The field of each of the CardValues().
const ContactField& cardField(size_t i) {
    static const std::vector<const ContactField*> fields = [] {
        std::vector<const ContactField*> v;
        for (const auto& f : ContactFields())
            if (f.Text() && f.itemProperty) v.push_back(&f);
        return v;
    }();
    return *fields.at(i);
}

// Each field against the value both sides had at the last read or write (base):
// changed only here, changed there (the card's value comes in), or changed on both
// sides to different values (the card's value comes in too, and the user is told).
struct FieldMerge {
    std::vector<size_t> here, there, both;
};

FieldMerge mergeFields(const std::vector<std::u16string>& now,
                       const std::vector<std::u16string>& base,
                       const std::vector<std::u16string>& card) {
    FieldMerge m;
    for (size_t i = 0; i < now.size() && i < base.size() && i < card.size(); ++i) {
        if (card[i] == base[i]) {
            if (now[i] != base[i]) m.here.push_back(i);
        } else if (now[i] != base[i] && now[i] != card[i]) {
            m.both.push_back(i);
        } else if (now[i] != card[i]) {
            m.there.push_back(i);
        }
    }
    return m;
}

}  // namespace

// What an import knows before its first item: the cards it read before, the contacts'
// ids and who they are, and the contacts that a card of this folder already took.
struct TImportOutlookHelper::Known {
    std::unordered_map<std::string, int32_t> byFingerprint;  // card -> ContactID
    std::unordered_map<std::string, int32_t> byEntryId;
    People<int32_t> people;
    std::set<int32_t> taken;
    std::unordered_map<int32_t, CardState> stateOf;  // of this folder's cards
    std::unique_ptr<TCardStates> states;
};

bool TImportOutlookHelper::ImportItem(const ContactItem& i, const std::string& name) {
    return importItem(i, name, {}, {}, nullptr);
}

bool TImportOutlookHelper::importItem(const ContactItem& i, const std::string& name,
                                      const std::string& fingerprint, const std::string& exact,
                                      Known* k) {
    TimContact c;
    bool known = false;
    const CardState* base = nullptr;
    if (k) {
        // The very card read before is that contact's, wherever it now is in the file; else the
        // card's own UID; else the same person by name and number, never the card's place.
        int32_t id = 0;
        // States kept by earlier versions hold the exact fingerprint.
        for (const std::string* f : {&fingerprint, &exact}) {
            auto fp = f->empty() ? k->byFingerprint.end() : k->byFingerprint.find(*f);
            if (!id && fp != k->byFingerprint.end() && !k->taken.count(fp->second)) id = fp->second;
        }
        bool uidKnown = false;
        if (!id && i.OwnId && !i.EntryID.empty()) {
            auto it = k->byEntryId.find(i.EntryID);
            uidKnown = it != k->byEntryId.end();
            if (uidKnown && !k->taken.count(it->second)) id = it->second;
        }
        if (!id && !uidKnown) {
            auto same = k->people.Find(identityOf(storedContact(i)),
                                       [k](int32_t other) { return k->taken.count(other) > 0; });
            if (same) id = *same;
        }
        known = id && store_.FindByContactID(id, c);
        if (auto st = k->stateOf.find(id); known && st != k->stateOf.end()) {
            if (st->second.entryId == c.EntryID) base = &st->second;
        }
    } else {
        known = !i.EntryID.empty() && store_.FindByEntryID(i.EntryID, c);
    }
    const std::string oldEntryId = c.EntryID;
    c.OwnerNuv = store_.OwnerNumber();
    if (base) {
        // What was changed here since the card was last read or written stays.
        FieldMerge m = mergeFields(CardValues(c), base->values, storedValues(i));
        TakeFromCard(c, i, m.there, m.both, name);
    } else {
        for (const auto& f : ContactFields()) {
            auto member = f.Text();
            if (!member || !f.itemProperty) continue;
            if (const std::u16string* v = i.Property(f.itemProperty)) c.*member = *v;
        }
    }
    c.ContactGroup = GroupIDFor(i.Categories);
    // A card without an id of its own is named by its place, which is nobody's id: the
    // contact keeps the one it has, a new one gets a fresh one. A UID another contact has
    // stays that one's.
    if (!i.EntryID.empty() && (!k || (i.OwnId && !k->byEntryId.count(i.EntryID))))
        c.EntryID = i.EntryID;
    CutToColumns(c, name);
    for (const auto& dropped : i.Dropped) Note(name, dropped, false);
    bool ok = known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
    if (ok && k) {
        k->taken.insert(c.ContactID);
        if (i.OwnId) k->byEntryId.emplace(c.EntryID, c.ContactID);
        if (known && c.EntryID != oldEntryId) k->states->Rekey(c.ContactID, oldEntryId, c.EntryID);
        if (!fingerprint.empty()) {
            k->byFingerprint[fingerprint] = c.ContactID;
            // Both sides agree on the card's values; what differs here is still to be written.
            k->states->Put(c.ContactID, {c.EntryID, fingerprint, storedValues(i)});
        }
    }
    return ok;
}

namespace {

// Commits every so many items: one transaction per item makes a large import wait on the disk.
class Batch {
public:
    explicit Batch(appdb::Database& db) : db_(db) {}
    void Item() {
        if (!t_) t_ = std::make_unique<appdb::Transaction>(db_);
        if (++n_ % 500 == 0) Commit();
    }
    void Commit() {
        if (t_) t_->commit();
        t_.reset();
    }

private:
    appdb::Database& db_;
    std::unique_ptr<appdb::Transaction> t_;
    size_t n_ = 0;
};

}  // namespace

JobResult TImportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(false, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    Known known;
    if (!store_.LoadEntryIDs(known.byEntryId)) return Fail(store_.LastError());
    try {
        known.states =
            std::make_unique<TCardStates>(store_.Connection(), FolderKey(folder->Location()));
        // A fingerprint names a contact only while that contact still has the card's id.
        std::unordered_map<int32_t, const std::string*> idOf;
        for (const auto& [entry, id] : known.byEntryId) idOf[id] = &entry;
        for (auto& [id, st] : known.states->LoadAll()) {
            auto it = idOf.find(id);
            if (it == idOf.end() || *it->second != st.entryId) continue;
            if (!st.fingerprint.empty()) known.byFingerprint[st.fingerprint] = id;
            known.stateOf.emplace(id, std::move(st));
        }
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    {
        ContactList people;
        if (!store_.LoadContacts(people)) return Fail(store_.LastError());
        for (const auto& c : people) known.people.Add(c->ContactID, identityOf(*c));
    }
    const int n = folder->Count();
    DoBegin(n);
    Batch batch(store_.Connection());
    std::unordered_map<std::string, std::string> uidSeenAt;
    std::vector<std::string> unmapped;
    for (int index = 1; index <= n && !Cancelled(); ++index) {
        std::string name = folder->ItemName(index);
        auto item = folder->Item(index);
        bool ok = false;
        batch.Item();
        if (!item) {
            std::string why = folder->ItemError(index);
            Note(name, why.empty() ? "not a contact" : why, true);
        } else {
            if (item->OwnId && !item->EntryID.empty()) {
                auto [seen, first] = uidSeenAt.emplace(item->EntryID, name);
                if (!first) {
                    // Two people with one UID: each keeps a contact of its own.
                    Note(name,
                         "its UID " + item->EntryID + " is also the UID of " + seen->second +
                             "; imported as a separate contact, not merged",
                         false);
                    item->EntryID += "@" + name;
                    item->OwnId = false;
                }
            }
            for (const auto& u : item->Unmapped)
                if (std::find(unmapped.begin(), unmapped.end(), u) == unmapped.end())
                    unmapped.push_back(u);
            try {
                ok = importItem(*item, name, folder->Fingerprint(index),
                                folder->ExactFingerprint(index), &known);
                if (!ok) Note(name, store_.LastError(), true);
            } catch (const std::exception& e) {
                Note(name, e.what(), true);
            }
        }
        DoProgress(ok);
    }
    try {
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    if (!unmapped.empty()) {
        std::string list;
        for (const auto& u : unmapped) list += (list.empty() ? "" : ", ") + u;
        Note(folder->Location().empty() ? "the folder" : folder->Location(),
             "the address book has no place for " + list +
                 "; the cards keep them, the contacts do not",
             false);
    }
    return JobResult::Finished;
}

// The card's values of the fields changed there, into the contact; a field changed on
// both sides is named with the value from here that gave way.
void TCustomHelper::TakeFromCard(TimContact& c, const ContactItem& card,
                                 const std::vector<size_t>& there, const std::vector<size_t>& both,
                                 const std::string& name) {
    for (size_t i : there) c.*cardField(i).Text() = *card.Property(cardField(i).itemProperty);
    for (size_t i : both) {
        const ContactField& f = cardField(i);
        std::u16string& mine = c.*f.Text();
        const std::u16string& theirs = *card.Property(f.itemProperty);
        Note(name,
             FieldLabel(f) + " was changed here and by another program: the card's \"" +
                 jx::Utf16ToUtf8(theirs) + "\" is kept, \"" + jx::Utf16ToUtf8(mine) +
                 "\" from here is not",
             false);
        mine = theirs;
    }
}

JobResult TExportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    auto folder = folder_ ? folder_(true, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    ContactList contacts;
    if (!store_.LoadContacts(contacts)) return Fail(store_.LastError());
    std::unordered_map<int32_t, CardState> states;
    std::unique_ptr<TCardStates> stateTable;
    try {
        stateTable =
            std::make_unique<TCardStates>(store_.Connection(), FolderKey(folder->Location()));
        // A folder without a card (new, or emptied to make a copy) gets every contact.
        if (folder->Count() == 0)
            stateTable->Clear();
        else
            states = stateTable->LoadAll();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // The folder's cards, read once: by fingerprint, by a UID that is unique in the folder,
    // and by who they are.
    const int count = folder->Count();
    std::vector<std::optional<ContactItem>> items(static_cast<size_t>(count) + 1);
    std::unordered_multimap<std::string, int> byFingerprint;
    std::unordered_map<std::string, int> byEntryId;
    std::unordered_map<std::string, int> idCount;
    People<int> people;
    for (int index = 1; index <= count; ++index) {
        auto item = folder->Item(index);
        // A card's place (its file name) is nobody's id.
        std::string id =
            item ? (item->OwnId ? item->EntryID : std::string()) : folder->KnownEntryID(index);
        if (item) {
            std::string fp = folder->Fingerprint(index), exact = folder->ExactFingerprint(index);
            if (!fp.empty()) byFingerprint.emplace(fp, index);
            // States kept by earlier versions hold the exact one.
            if (!exact.empty() && exact != fp) byFingerprint.emplace(exact, index);
            people.Add(index, identityOf(storedContact(*item)));
        }
        if (!id.empty()) {
            ++idCount[id];
            byEntryId.emplace(id, index);
        }
        items[static_cast<size_t>(index)] = std::move(item);
    }

    // Where each contact's card is: the one it was last read from or written to, wherever it
    // now is; else the card with its UID; else, once those are all taken, the same person.
    struct Plan {
        const CardState* state = nullptr;
        int index = 0;
    };
    std::vector<Plan> plans(contacts.size());
    std::set<int> claimed;
    auto claim = [&claimed](Plan& plan, int index) {
        plan.index = index;
        claimed.insert(index);
    };
    for (size_t i = 0; i < contacts.size(); ++i) {
        auto st = states.find(contacts[i]->ContactID);
        if (st == states.end() || st->second.entryId != contacts[i]->EntryID) continue;
        plans[i].state = &st->second;
        auto [from, to] = byFingerprint.equal_range(st->second.fingerprint);
        for (auto it = from; it != to && !plans[i].index; ++it)
            if (!claimed.count(it->second)) claim(plans[i], it->second);
    }
    for (size_t i = 0; i < contacts.size(); ++i) {
        auto it = byEntryId.find(contacts[i]->EntryID);
        if (!plans[i].index && it != byEntryId.end() && idCount[it->first] == 1 &&
            !claimed.count(it->second))
            claim(plans[i], it->second);
    }
    for (size_t i = 0; i < contacts.size(); ++i) {
        if (plans[i].index) continue;
        auto same = people.Find(identityOf(*contacts[i]),
                                [&claimed](int index) { return claimed.count(index) > 0; });
        if (same) claim(plans[i], *same);
    }

    struct Written {
        ContactPtr contact;
        int index;
        bool newCard;
        std::string oldEntryId;
        bool takesFromCard;
    };
    std::vector<Written> written;
    DoBegin(static_cast<int32_t>(contacts.size()));
    for (size_t i = 0; i < contacts.size() && !Cancelled(); ++i) {
        const ContactPtr& contact = contacts[i];
        const Plan& plan = plans[i];
        const std::string name = jx::Utf16ToUtf8(contact->DisplayAs);
        const std::vector<std::u16string> now = CardValues(*contact);
        bool ok = true;
        std::string why;
        if (plan.index && !items[static_cast<size_t>(plan.index)]) {
            // The card is there but cannot be read (it grew past the bound, say): never a second
            // one.
            Note(name,
                 folder->ItemName(plan.index) + ": " + folder->ItemError(plan.index) +
                     "; not written",
                 true);
            DoProgress(false);
            continue;
        }
        if (plan.index) {
            const ContactItem& card = *items[static_cast<size_t>(plan.index)];
            const std::vector<std::u16string> there = storedValues(card);
            // Without a state of this folder the contact's values are the ones to write.
            FieldMerge m = mergeFields(now, plan.state ? plan.state->values : there, there);
            if (!m.here.empty()) {
                ContactItem item = card;
                ContactItem mine;
                contactToItem(*contact, mine);
                for (size_t f : m.here) {
                    const char* p = cardField(f).itemProperty;
                    *item.Property(p) = *mine.Property(p);
                }
                ok = folder->Save(plan.index, item, &why);
            }
            bool takes = !m.there.empty() || !m.both.empty();
            if (takes) {
                TakeFromCard(*contact, card, m.there, m.both, name);
                try {
                    CutToColumns(*contact, name);
                } catch (const std::exception& e) {
                    why = e.what();
                    ok = false;
                }
            }
            if (ok) written.push_back({contact, plan.index, false, contact->EntryID, takes});
        } else if (plan.state && now == plan.state->values) {
            Note(name,
                 "its card was removed by another program since it was last read or written; "
                 "nothing written",
                 false);
        } else {
            ContactItem item;
            contactToItem(*contact, item);
            item.EntryID = contact->EntryID;
            // Never a second card with an id another card has.
            if (idCount.count(item.EntryID)) item.EntryID = NewContactEntryID();
            if (plan.state)
                Note(name,
                     "its card was removed by another program since it was last read or "
                     "written; written as a new card, with what was changed here",
                     false);
            int index = folder->Add();
            ok = folder->Save(index, item, &why);
            if (ok) {
                ++idCount[item.EntryID];
                written.push_back({contact, index, true, contact->EntryID, false});
                contact->EntryID = item.EntryID;
            }
        }
        if (!ok) Note(name, why, true);
        DoProgress(ok);
    }
    // Changes of cards in files of many are written once per file.
    std::vector<std::pair<int, std::string>> failed;
    folder->Flush(failed);
    std::set<int> failedIndex;
    for (const auto& [index, why] : failed) {
        failedIndex.insert(index);
        MoveToFailed();
        for (const auto& w : written)
            if (w.index == index) Note(jx::Utf16ToUtf8(w.contact->DisplayAs), why, true);
    }
    try {
        Batch batch(store_.Connection());
        for (const auto& w : written) {
            if (failedIndex.count(w.index)) continue;
            batch.Item();
            if ((w.takesFromCard || w.contact->EntryID != w.oldEntryId) &&
                !store_.UpdateContact(*w.contact)) {
                Note(jx::Utf16ToUtf8(w.contact->DisplayAs), store_.LastError(), true);
                continue;
            }
            if (w.contact->EntryID != w.oldEntryId)
                stateTable->Rekey(w.contact->ContactID, w.oldEntryId, w.contact->EntryID);
            std::string fp = folder->Fingerprint(w.index);
            if (!fp.empty())
                stateTable->Put(w.contact->ContactID,
                                {w.contact->EntryID, fp, CardValues(*w.contact)});
        }
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return JobResult::Finished;
}

// ---- contact file -----------------------------------------------------------------

bool TImportXMLHelper::importRow(const Rowset& rows, size_t row, std::string& why) {
    const auto& values = rows.rows[row];
    std::string missing;
    auto text = [&](const char* name) -> std::string {
        int col = rows.columnIndex(name);
        if (col < 0) {
            if (missing.empty()) missing = name;
            return {};
        }
        const auto& v = values[static_cast<size_t>(col)];
        return v ? *v : std::string();
    };

    std::string entryId = text("EntryID");
    TimContact c;
    bool known = entryId.size() >= 32 && store_.FindByEntryID(entryId, c);
    c.OwnerNuv = store_.OwnerNumber();
    std::string user = text("UserID");
    int32_t userId = 0;
    if (!user.empty()) {
        auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), userId);
        if (ec != std::errc() || end != user.data() + user.size()) {
            why = "UserID is not a number";
            return false;
        }
    }
    c.UserID = userId;
    for (const auto& f : ContactFields()) {
        // The file's texts but the alias, which the store derives.
        auto member = f.Text();
        if (member && f.itemProperty) c.*member = jx::Utf8ToUtf16(text(f.column));
    }
    std::u16string group = jx::Utf8ToUtf16(text("GroupName"));
    if (!missing.empty()) {
        why = "the column " + missing + " is missing";
        return false;
    }
    c.ContactGroup = GroupIDFor(group);
    if (entryId.size() >= 32)
        c.EntryID = entryId;
    else
        c.NewEntryID();
    const std::string name = "row " + std::to_string(row + 1);
    try {
        CutToColumns(c, name);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    bool ok = known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
    if (!ok) why = store_.LastError();
    return ok;
}

JobResult TImportXMLHelper::DoRun(const std::string& fileName) {
    Rowset rows;
    std::string error;
    if (!ReadRowsetFile(fileName, rows, &error)) return Fail(error);
    const auto n = static_cast<int32_t>(rows.rows.size());
    DoBegin(n);
    Batch batch(store_.Connection());
    for (size_t row = 0; row < rows.rows.size() && !Cancelled(); ++row) {
        batch.Item();
        std::string why;
        bool ok = importRow(rows, row, why);
        if (!ok) Note("row " + std::to_string(row + 1), why, true);
        DoProgress(ok);
    }
    try {
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return JobResult::Finished;
}

JobResult TExportXMLHelper::DoRun(const std::string& fileName) {
    Rowset rows;
    rows.columns = ContactFileColumns();
    std::string sql = "select ";
    for (size_t i = 0; i + 1 < rows.columns.size(); ++i) sql += "c." + rows.columns[i].name + ", ";
    // A left join, so that a contact whose group is gone is still written.
    sql +=
        "g.Caption as GroupName from Contacts c left join ContactGroup g on c.ContactGroup = "
        "g.GroupID where c.OwnerNuv = :OwnerNuv and c.UserID <> c.OwnerNuv order by c.DisplayAs";
    try {
        appdb::Statement q = db_.prepare(sql);
        q.bind(":OwnerNuv", static_cast<int64_t>(store_.OwnerNumber()));
        while (q.step()) {
            std::vector<std::optional<std::string>> values;
            for (int col = 0; col < q.columnCount(); ++col) {
                if (q.isNull(col))
                    values.emplace_back();
                else if (rows.columns[static_cast<size_t>(col)].type == RowsetColumn::Type::Bool)
                    values.emplace_back(q.getInt(col) != 0 ? "True" : "False");
                else
                    values.emplace_back(q.getText(col));
            }
            rows.rows.push_back(std::move(values));
        }
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    const auto n = static_cast<int32_t>(rows.rows.size());
    DoBegin(n);
    std::string error;
    if (!WriteRowsetFile(fileName, rows, &error)) return Fail(error);
    for (int32_t i = 0; i < n && !Cancelled(); ++i) DoProgress(true);
    return JobResult::Finished;
}

// ---- worker -------------------------------------------------------------------------

ConnectionFactory SameDatabase(std::string path, std::string keyHex) {
    return [path, keyHex](std::string* error) -> std::unique_ptr<appdb::Database> {
        try {
            appdb::Database::Options options;
            options.keyHex = keyHex;
            options.busyTimeoutMs = 10000;
            // The start's checked open: a file it refuses is refused here as well.
            return appdb::openUserDatabaseFile(path, options, "userdb.key", error);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return nullptr;
        }
    };
}

TWorkerThread::TWorkerThread(Job job, TCustomHelper::Notify notify)
    : job_(std::move(job)), notify_(std::move(notify)) {
    thread_ = std::thread([this] { run(); });
}

TWorkerThread::~TWorkerThread() {
    Cancel();
    Join();
}

void TWorkerThread::Join() {
    if (thread_.joinable()) thread_.join();
}

void TWorkerThread::run() {
    auto failEarly = [this](const std::string& error) {
        JobProgress p;
        p.event = JobProgress::Event::End;
        p.result = JobResult::Failed;
        p.error = error;
        if (notify_) notify_(p);
    };
    try {
        std::string error;
        auto db = job_.openDatabase ? job_.openDatabase(&error) : nullptr;
        if (!db) {
            failEarly(error.empty() ? "the address book cannot be opened" : error);
        } else {
            TContactsDB store(job_.ownerNumber, *db, job_.text);
            std::unique_ptr<TCustomHelper> helper;
            switch (job_.kind) {
                case JobKind::ImportFolder:
                    helper = std::make_unique<TImportOutlookHelper>(store, notify_, cancel_,
                                                                    job_.openFolder);
                    break;
                case JobKind::ExportFolder:
                    helper = std::make_unique<TExportOutlookHelper>(store, notify_, cancel_,
                                                                    job_.openFolder);
                    break;
                case JobKind::ImportFile:
                    helper = std::make_unique<TImportXMLHelper>(store, notify_, cancel_);
                    break;
                case JobKind::ExportFile:
                    helper = std::make_unique<TExportXMLHelper>(store, *db, notify_, cancel_);
                    break;
            }
            helper->Run(job_.fileName);
        }
    } catch (const std::exception& e) {
        failEarly(e.what());
    }
    finished_ = true;
}

}  // namespace ombrix
