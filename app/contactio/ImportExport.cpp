/*
 * Runs the four address-book jobs on a worker thread: importing from and exporting to the mail
 * client's contacts folder, and importing from and exporting to a contact file, with progress
 * reported as Begin, Progress and End events through a notify callback. TCustomHelper::Run wraps
 * each job's DoRun, turns a thrown exception into Failed and sends the final tally with its notes.
 * The folder jobs first Gather the folder's cards, the owner's contacts and this folder's stored
 * card states, and match cards to contacts. Each field is then merged against the stored base so a
 * change made on only one side survives. Database writes go through Batch, and TWorkerThread opens
 * the database and picks the helper for the job kind.
 */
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
    // Any exception out of DoRun becomes a Failed result whose error text is the exception's
    // message.
    try {
        result = DoRun(fileName);
    } catch (const std::exception& e) {
        error_ = e.what();
        result = JobResult::Failed;
    }
    // Only a Finished run turns into Cancelled when the flag was seen; a Failed run stays Failed
    // even if it was also cancelled.
    if (result == JobResult::Finished && Cancelled()) result = JobResult::Cancelled;
    // Sorting happens before the End event so the receiver sees refused notes first.
    SortNotes();
    // The error text goes out only for Failed. notes_ is moved into the event, so it is left empty
    // after Run.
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
    // Stored so that every later Progress event carries the same total.
    total_ = total;
    JobProgress p;
    p.event = JobProgress::Event::Begin;
    p.total = total_;
    if (notify_) notify_(p);
}

void TCustomHelper::DoProgress(bool ok) {
    // Picks the counter through a conditional lvalue, so exactly one of the two counts grows per
    // item.
    ++(ok ? succeeded_ : failed_);
    JobProgress p;
    p.event = JobProgress::Event::Progress;
    p.total = total_;
    p.succeeded = succeeded_;
    p.failed = failed_;
    if (notify_) notify_(p);
}

void TCustomHelper::MoveToFailed() {
    // Used when an item already counted as a success is undone by a later step. With no successes
    // left it does nothing, so the counts never go below zero.
    if (succeeded_ > 0) --succeeded_, ++failed_;
}

void TCustomHelper::Note(std::string item, std::string text, bool refused) {
    notes_.push_back({std::move(item), std::move(text), refused});
}

void TCustomHelper::CutToColumns(TimContact& c, const std::string& item) {
    // Text fields are cut and noted, while string fields (ids) are refused outright. A refused id
    // throws length_error, which each caller catches to refuse just that item.
    for (const auto& f : ContactFields()) {
        if (auto member = std::get_if<std::u16string TimContact::*>(&f.member)) {
            // Each cut counts once in shortened_ and gets a note that is not a refusal. For
            // example, a 60-character value in a 50-character column is cut to 50 and noted as
            // "cut to 50 characters".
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
    // Trailing colons and spaces are stripped, so "First name: " becomes "First name". With no
    // label, or a label made only of those characters, the column name is used.
    std::string label = f.labelText ? store_.Text(f.labelText) : std::string();
    while (!label.empty() && (label.back() == ':' || label.back() == ' ')) label.pop_back();
    return label.empty() ? std::string(f.column) : label;
}

void TCustomHelper::SortNotes() {
    // stable_partition keeps the original order inside the refused group and inside the rest.
    std::stable_partition(notes_.begin(), notes_.end(), [](const JobNote& n) { return n.refused; });
}

JobResult TCustomHelper::Fail(std::string error) {
    error_ = std::move(error);
    return JobResult::Failed;
}

int32_t TCustomHelper::GroupIDFor(const std::u16string& caption) {
    // An empty caption goes to group 1. Group 1 is also the fallback when adding a new group
    // yields 0, so the result is never 0.
    if (caption.empty()) return 1;
    int32_t id = store_.FindGroupByCaption(caption);
    if (id == 0) id = store_.AddGroup(caption);
    return id == 0 ? 1 : id;
}

// ---- mail-client folder ---------------------------------------------------------

namespace {

void contactToItem(const TimContact& c, ContactItem& i) {
    // Copies every text field that has an item property. A property the item has no slot for
    // (Property gives null) is skipped.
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
            // Each value is cut to its column length, so that comparing with the contact's stored
            // values is not upset by text the address book could never hold.
            CutToLength(c.*member, f.maxLength);
        }
    }
    return c;
}

// The card's values as the address book would have stored them (cut to the columns).
std::vector<std::u16string> storedValues(const ContactItem& item) {
    // These are the values a card is compared by in the merges and the values kept as its state.
    return CardValues(storedContact(item));
}

// CardValues() as an item: the hint a card is read with.
ContactItem itemOfValues(const std::vector<std::u16string>& values) {
    ContactItem item;
    const auto& props = CardValueProperties();
    // Values are paired with properties by position, up to the shorter of the two lists.
    for (size_t i = 0; i < props.size() && i < values.size(); ++i)
        *item.Property(props[i]) = values[i];
    return item;
}

// The field of each of the CardValues().
const ContactField& cardField(size_t i) {
    // Built once, on the first call, with the same filter as contactToItem: a text member and an
    // item property. Position i is then the field of CardValues()[i]. at() throws out_of_range for
    // an index past the list.
    static const std::vector<const ContactField*> fields = [] {
        std::vector<const ContactField*> v;
        for (const auto& f : ContactFields())
            if (f.Text() && f.itemProperty) v.push_back(&f);
        return v;
    }();
    return *fields.at(i);
}

std::u16string compared(size_t i, const std::u16string& v) {
    // Compares the field's value in its normalized form, so any differences ComparedValue drops do
    // not count as changes.
    return ComparedValue(cardField(i).itemProperty, v);
}

bool sameValues(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
    // Lists of different lengths are never the same.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (compared(i, a[i]) != compared(i, b[i])) return false;
    return true;
}

// Each field against the value both sides had at the last read or write (base):
// changed only here, changed there (the card's value comes in), or changed on both
// sides to different values (the card's value comes in too, and the user is told).
// Values compare as ComparedValue() gives them.
struct FieldMerge {
    std::vector<size_t> here, there, both;
};

FieldMerge mergeFields(const std::vector<std::u16string>& now,
                       const std::vector<std::u16string>& base,
                       const std::vector<std::u16string>& card) {
    FieldMerge m;
    // Runs only as far as the shortest of the three lists.
    for (size_t i = 0; i < now.size() && i < base.size() && i < card.size(); ++i) {
        const std::u16string n = compared(i, now[i]), b = compared(i, base[i]),
                             c = compared(i, card[i]);
        // Example with base "A": now "B" and card "A" gives here; now "A" and card "C" gives
        // there; now "B" and card "C" gives both. Now "B" and card "B" gives nothing, because both
        // sides made the same change.
        if (c == b) {
            if (n != b) m.here.push_back(i);
        } else if (n != b && n != c) {
            m.both.push_back(i);
        } else if (n != c) {
            m.there.push_back(i);
        }
    }
    return m;
}

// Without a base nobody knows which side changed a field: a value only one side has goes
// to the other, and where both have one that differs the card's stays and the user is told.
FieldMerge mergeWithoutBase(const std::vector<std::u16string>& now,
                            const std::vector<std::u16string>& card) {
    FieldMerge m;
    for (size_t i = 0; i < now.size() && i < card.size(); ++i) {
        // Equal values need nothing. For example, now "x" with an empty card value goes to here,
        // so the card receives "x".
        if (compared(i, now[i]) == compared(i, card[i])) continue;
        if (card[i].empty())
            m.here.push_back(i);
        else if (now[i].empty())
            m.there.push_back(i);
        else
            m.both.push_back(i);
    }
    return m;
}

// Commits every so many items: one transaction per item makes a large import wait on the disk.
class Batch {
public:
    explicit Batch(appdb::Database& db) : db_(db) {}
    // The transaction opens lazily on the first item and is committed on every 500th item. Items 1
    // to 500 share one transaction, and item 501 opens a fresh one.
    void Item() {
        if (!t_) t_ = std::make_unique<appdb::Transaction>(db_);
        if (++n_ % 500 == 0) Commit();
    }
    void Commit() {
        // Does nothing when no transaction is open. Callers still call it after their loop so the
        // last, partial batch is committed.
        if (t_) t_->commit();
        t_.reset();
    }

private:
    appdb::Database& db_;
    std::unique_ptr<appdb::Transaction> t_;
    size_t n_ = 0;
};

}  // namespace

// The folder's cards and the owner's contacts, gathered before anything is written, and
// which card is whose.
struct FolderJobs::Gathered {
    // Each entry is nullopt where the card could not be read.
    std::vector<std::optional<ContactItem>> items;  // by index - 1
    std::vector<MatchCard> cards;
    // How many cards carry each UID; a count above 1 marks a UID shared by several cards.
    std::unordered_map<std::string, int> uidCount;
    ContactList contacts;
    std::vector<const CardState*> stateOf;  // per contact: its state in this folder, if valid
    // Keyed by ContactID. stateOf points into this map, so the map must not be changed after
    // Gather.
    std::unordered_map<int32_t, CardState> states;
    std::unique_ptr<TCardStates> table;
    // Filled last, from cards and people built above; the import and export read contactOf, cardOf
    // and the why texts.
    CardPairs match;
};

std::unique_ptr<FolderJobs::Gathered> FolderJobs::Gather(IContactFolder& folder, TContactsDB& store,
                                                         bool forExport, std::string& error) {
    auto g = std::make_unique<Gathered>();
    // Every error path returns null with the reason in error, and nothing has been written by
    // then.
    if (!store.LoadContacts(g->contacts)) {
        error = store.LastError();
        return nullptr;
    }
    const int count = folder.Count();
    g->items.resize(static_cast<size_t>(count));
    g->cards.resize(static_cast<size_t>(count));
    std::set<std::string> fingerprints;
    for (int index = 1; index <= count; ++index) {
        auto& card = g->cards[static_cast<size_t>(index - 1)];
        // Every card is read exactly once here, and later steps use the kept item rather than
        // reading again.
        auto item = folder.Item(index);
        card.name = folder.ItemName(index);
        card.fingerprint = folder.Fingerprint(index);
        card.exact = folder.ExactFingerprint(index);
        // A card's place (its file name) is nobody's id.
        card.uid =
            item ? (item->OwnId ? item->EntryID : std::string()) : folder.KnownEntryID(index);
        card.readable = item.has_value();
        if (item) DescribeCard(*item, card);
        if (!card.uid.empty()) ++g->uidCount[card.uid];
        // Both fingerprints are collected so ClaimUnplaced can recognise older states by either
        // one.
        for (const std::string* f : {&card.fingerprint, &card.exact})
            if (!f->empty()) fingerprints.insert(*f);
        g->items[static_cast<size_t>(index - 1)] = std::move(item);
    }
    try {
        // The state table is keyed by the folder's location, so each folder keeps its own states.
        g->table = std::make_unique<TCardStates>(store.Connection(), FolderKey(folder.Location()));
        // States kept before folders had their own are this folder's where their card is here.
        g->table->ClaimUnplaced(fingerprints);
        // A folder the export made has no cards of anyone yet: every contact goes in.
        if (forExport && folder.IsNew())
            g->table->Clear();
        else
            g->states = g->table->LoadAll();
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
    std::vector<MatchContact> people(g->contacts.size());
    g->stateOf.assign(g->contacts.size(), nullptr);
    for (size_t i = 0; i < g->contacts.size(); ++i) {
        const TimContact& c = *g->contacts[i];
        auto st = g->states.find(c.ContactID);
        // A state names a contact only while it still has the id the state was kept with.
        if (st != g->states.end() && st->second.entryId == c.EntryID) g->stateOf[i] = &st->second;
        people[i].name = jx::Utf16ToUtf8(c.DisplayAs);
        people[i].entryId = c.EntryID;
        if (g->stateOf[i]) people[i].fingerprint = g->stateOf[i]->fingerprint;
        DescribeContact(c, g->stateOf[i] ? &g->stateOf[i]->values : nullptr, people[i]);
    }
    // Cards and people share the same order as g->cards and g->contacts. A negative contactOf or
    // cardOf means no match.
    g->match = MatchCards(g->cards, people);
    return g;
}

// The card at index read with what both sides last agreed on, else with the contact's values.
std::optional<ContactItem> FolderJobs::ReadAs(IContactFolder& folder, int index,
                                              const TimContact* contact, const CardState* state) {
    // A stored state is the first choice of hint, then the contact's current values. With neither,
    // the card is read plainly.
    if (state) return folder.ItemAs(index, itemOfValues(state->values));
    if (contact) {
        ContactItem hint;
        contactToItem(*contact, hint);
        return folder.ItemAs(index, hint);
    }
    return folder.Item(index);
}

bool TImportOutlookHelper::ImportItem(const ContactItem& i, const std::string& name) {
    TimContact c;
    // The item counts as known only when its non-empty EntryID names a stored contact; that
    // decides update or insert below.
    bool known = !i.EntryID.empty() && store_.FindByEntryID(i.EntryID, c);
    c.OwnerNuv = store_.OwnerNumber();
    for (const auto& f : ContactFields()) {
        auto member = f.Text();
        if (!member || !f.itemProperty) continue;
        if (const std::u16string* v = i.Property(f.itemProperty)) c.*member = *v;
    }
    c.ContactGroup = GroupIDFor(i.Categories);
    // The item's EntryID replaces the contact's only when the item has one.
    if (!i.EntryID.empty()) c.EntryID = i.EntryID;
    CutToColumns(c, name);
    for (const auto& dropped : i.Dropped) Note(name, dropped, false);
    // InsertContact returns the new contact's id, so 0 means the insert failed.
    return known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
}

bool TImportOutlookHelper::importCard(IContactFolder& folder, FolderJobs::Gathered& g, int index,
                                      std::unordered_map<std::string, int32_t>& byEntryId) {
    const size_t at = static_cast<size_t>(index - 1);
    const std::string& name = g.cards[at].name;
    // The contact's index in g.contacts, or negative for a card that matched nobody.
    const int who = g.match.contactOf[at];
    TimContact c;
    const CardState* base = nullptr;
    bool known = false;
    if (who >= 0) {
        // The contact is fetched again by ContactID so its current stored values are merged. If it
        // is gone, the card is imported as new, without a base.
        known = store_.FindByContactID(g.contacts[static_cast<size_t>(who)]->ContactID, c);
        if (known) base = g.stateOf[static_cast<size_t>(who)];
    }
    // A matched card is read again with a hint; an unmatched one uses the item read in Gather.
    auto read = known ? FolderJobs::ReadAs(folder, index, &c, base) : g.items[at];
    if (!read) return false;
    const ContactItem& i = *read;
    // Kept so the state can be rekeyed if the card's UID replaces the id below.
    const std::string oldEntryId = c.EntryID;
    c.OwnerNuv = store_.OwnerNumber();
    if (base) {
        // What was changed here since the card was last read or written stays.
        FieldMerge m = mergeFields(CardValues(c), base->values, storedValues(i));
        TakeFromCard(c, i, m.there, m.both, name);
    } else {
        // Without a base the card overwrites every field it carries.
        for (const auto& f : ContactFields()) {
            auto member = f.Text();
            if (!member || !f.itemProperty) continue;
            if (const std::u16string* v = i.Property(f.itemProperty)) c.*member = *v;
        }
    }
    c.ContactGroup = GroupIDFor(i.Categories);
    // A card's UID becomes the contact's id only when no other card of the folder and no
    // other contact has it; a card without one is named by its place, which is nobody's id.
    const std::string& uid = g.cards[at].uid;
    if (i.OwnId && !uid.empty() && g.uidCount[uid] == 1) {
        auto owner = byEntryId.find(uid);
        // The UID is taken when no contact has it, or when it is already this contact's own. For
        // example, a UID held by ContactID 9 is not given to contact 7.
        if (owner == byEntryId.end() || (known && owner->second == c.ContactID)) c.EntryID = uid;
    }
    CutToColumns(c, name);
    for (const auto& dropped : i.Dropped) Note(name, dropped, false);
    bool ok = known ? store_.UpdateContact(c) : store_.InsertContact(c) != 0;
    if (!ok) return false;
    // Records the id as taken, so later cards in this run cannot claim it.
    byEntryId[c.EntryID] = c.ContactID;
    if (known && c.EntryID != oldEntryId) g.table->Rekey(c.ContactID, oldEntryId, c.EntryID);
    const std::string& fp = g.cards[at].fingerprint;
    // Both sides agree on the card's values; what differs here is still to be written.
    if (!fp.empty()) g.table->Put(c.ContactID, {c.EntryID, fp, storedValues(i)});
    return true;
}

JobResult TImportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    // Import opens the folder without creating it.
    auto folder = folder_ ? folder_(false, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    std::unordered_map<std::string, int32_t> byEntryId;
    // Maps every stored EntryID to its contact id, for the UID checks in importCard.
    if (!store_.LoadEntryIDs(byEntryId)) return Fail(store_.LastError());
    auto g = FolderJobs::Gather(*folder, store_, false, error);
    if (!g) return Fail(error);
    const int n = static_cast<int>(g->cards.size());
    DoBegin(n);
    Batch batch(store_.Connection());
    std::unordered_map<std::string, std::vector<std::string>> namesOfUid;
    // Names the cards that share each UID, for the duplicate-UID note.
    for (const auto& card : g->cards)
        if (!card.uid.empty()) namesOfUid[card.uid].push_back(card.name);
    std::vector<std::string> unmapped;
    // Cancelling stops before the next card, and the cards not reached get no progress event.
    for (int index = 1; index <= n && !Cancelled(); ++index) {
        const size_t at = static_cast<size_t>(index - 1);
        const std::string& name = g->cards[at].name;
        bool ok = false;
        batch.Item();
        const auto& item = g->items[at];
        if (!item) {
            // Unreadable cards are refused, using the folder's reason when it gives one.
            std::string why = folder->ItemError(index);
            Note(name, why.empty() ? "not a contact" : why, true);
            DoProgress(false);
            continue;
        }
        // Unmapped property names are gathered across all cards once each, in the order they were
        // first seen.
        for (const auto& u : item->Unmapped)
            if (std::find(unmapped.begin(), unmapped.end(), u) == unmapped.end())
                unmapped.push_back(u);
        // These notes only explain why an unmatched card becomes a new contact; the import itself
        // still goes ahead.
        if (g->match.contactOf[at] < 0) {
            const std::string& uid = g->cards[at].uid;
            if (!g->match.cardWhy[at].empty()) {
                Note(name, g->match.cardWhy[at] + "; imported as a new contact, not merged", false);
            } else if (!uid.empty() && g->uidCount[uid] > 1) {
                // Two people with one UID: each keeps a contact of its own.
                std::vector<std::string> others;
                for (const auto& o : namesOfUid[uid])
                    if (o != name) others.push_back(o);
                std::string list;
                // Joins the names with ", ", so two other cards read "a.vcf, b.vcf".
                for (const auto& o : others) list += (list.empty() ? "" : ", ") + o;
                Note(name,
                     "its UID " + uid + " is also the UID of " + list +
                         "; imported as a separate contact, not merged",
                     false);
            }
        }
        try {
            // An exception, such as an id refused by CutToColumns, refuses only this card.
            ok = importCard(*folder, *g, index, byEntryId);
            if (!ok) Note(name, store_.LastError(), true);
        } catch (const std::exception& e) {
            Note(name, e.what(), true);
        }
        DoProgress(ok);
    }
    try {
        // A failed final commit fails the whole job, even though each card's progress was already
        // reported.
        batch.Commit();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    if (!unmapped.empty()) {
        std::string list;
        for (const auto& u : unmapped) list += (list.empty() ? "" : ", ") + u;
        // One note for the whole folder, naming each unmapped property once.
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
                                 const std::string& name, bool sinceKnown) {
    // Fields changed only on the card overwrite the contact's value.
    for (size_t i : there) c.*cardField(i).Text() = *card.Property(cardField(i).itemProperty);
    // For fields changed on both sides, the card's value wins. The note names the value from here
    // that is lost, and sinceKnown picks the wording: changed on both sides with a base, or just
    // different without one.
    for (size_t i : both) {
        const ContactField& f = cardField(i);
        std::u16string& mine = c.*f.Text();
        const std::u16string& theirs = *card.Property(f.itemProperty);
        Note(name,
             FieldLabel(f) +
                 (sinceKnown ? " was changed here and by another program: the card's \""
                             : " differs between the card and here: the card's \"") +
                 jx::Utf16ToUtf8(theirs) + "\" is kept, \"" + jx::Utf16ToUtf8(mine) +
                 "\" from here is not",
             false);
        mine = theirs;
    }
}

JobResult TExportOutlookHelper::DoRun(const std::string&) {
    std::string error;
    // Export opens the folder with create, so a missing directory is made.
    auto folder = folder_ ? folder_(true, &error) : nullptr;
    if (!folder) return Fail(error.empty() ? "no contacts folder" : error);
    auto g = FolderJobs::Gather(*folder, store_, true, error);
    if (!g) return Fail(error);
    ContactList& contacts = g->contacts;

    // Collected in the first pass and stored in the second, after Flush has shown which cards were
    // really written.
    struct Written {
        ContactPtr contact;
        int index;
        std::string oldEntryId;
        bool takesFromCard;
        ContactItem item;  // what the card now holds
    };
    std::vector<Written> written;
    DoBegin(static_cast<int32_t>(contacts.size()));
    for (size_t i = 0; i < contacts.size() && !Cancelled(); ++i) {
        const ContactPtr& contact = contacts[i];
        const CardState* state = g->stateOf[i];
        // cardOf is 0-based or negative, so index is the folder's 1-based index when a card is
        // matched.
        const int cardAt = g->match.cardOf[i];
        const int index = cardAt + 1;
        const std::string name = jx::Utf16ToUtf8(contact->DisplayAs);
        const std::vector<std::u16string> now = CardValues(*contact);
        bool ok = true;
        std::string why;
        // An unreadable matched card is refused rather than written again, which would leave the
        // person with two cards.
        if (cardAt >= 0 && !g->items[static_cast<size_t>(cardAt)]) {
            // The card is there but cannot be read (it grew past the bound, say): never a second
            // one.
            Note(name, folder->ItemName(index) + ": " + folder->ItemError(index) + "; not written",
                 true);
            DoProgress(false);
            continue;
        }
        if (cardAt < 0 && !g->match.contactWhy[i].empty()) {
            // Which card is its own cannot be told: a new one would make the person two.
            Note(name, g->match.contactWhy[i] + "; not written", true);
            DoProgress(false);
            continue;
        }
        // A matched card is merged field by field, with the stored state as base when there is
        // one.
        if (cardAt >= 0) {
            auto read = FolderJobs::ReadAs(*folder, index, contact.get(), state);
            const ContactItem& card = *read;
            const std::vector<std::u16string> there = storedValues(card);
            FieldMerge m =
                state ? mergeFields(now, state->values, there) : mergeWithoutBase(now, there);
            // The card starts from its own content and only the fields changed here are replaced,
            // so its other fields are kept.
            ContactItem item = card;
            if (!m.here.empty()) {
                ContactItem mine;
                contactToItem(*contact, mine);
                for (size_t f : m.here) {
                    const char* p = cardField(f).itemProperty;
                    *item.Property(p) = *mine.Property(p);
                }
                // The card is saved only when some field changed here; otherwise ok stays true and
                // nothing is written.
                ok = folder->Save(index, item, &why);
            }
            bool takes = !m.there.empty() || !m.both.empty();
            // The contact takes the card's changes in memory only; they are stored in the second
            // pass.
            if (takes) {
                TakeFromCard(*contact, card, m.there, m.both, name, state != nullptr);
                try {
                    // An id too long for its column is refused, and the contact's card is not
                    // recorded as written.
                    CutToColumns(*contact, name);
                } catch (const std::exception& e) {
                    why = e.what();
                    ok = false;
                }
            }
            if (ok) written.push_back({contact, index, contact->EntryID, takes, std::move(item)});
        } else if (state && sameValues(now, state->values)) {
            Note(name,
                 "its card was removed by another program since it was last read or written; "
                 "nothing written",
                 false);
        } else {
            ContactItem item;
            contactToItem(*contact, item);
            item.EntryID = contact->EntryID;
            // Never a second card with an id another card has.
            if (g->uidCount.count(item.EntryID)) item.EntryID = NewContactEntryID();
            if (state)
                Note(name,
                     "its card was removed by another program since it was last read or "
                     "written; written as a new card, with what was changed here",
                     false);
            // Add makes an empty slot and Save fills it; a failed Save leaves the failure in why.
            int added = folder->Add();
            ok = folder->Save(added, item, &why);
            if (ok) {
                // Counting the new id makes any later contact with the same id get a fresh one.
                ++g->uidCount[item.EntryID];
                // Stores the previous id as oldEntryId before the contact is given the card's id,
                // so the second pass rekeys its state.
                written.push_back({contact, added, contact->EntryID, false, item});
                contact->EntryID = item.EntryID;
            }
        }
        if (!ok) Note(name, why, true);
        DoProgress(ok);
    }
    // Changes of cards in files of many are written once per file.
    std::vector<std::pair<int, std::string>> failed;
    // Reports each card that failed on the final write, as its index and a reason.
    folder->Flush(failed);
    std::set<int> failedIndex;
    // Each failure moves one success to failed and adds a note for each contact written at that
    // index.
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
            // The contact is stored only when it took values from the card or got a new id.
            if ((w.takesFromCard || w.contact->EntryID != w.oldEntryId) &&
                !store_.UpdateContact(*w.contact)) {
                // The card was written, but the contact does not know it: not a success.
                MoveToFailed();
                Note(jx::Utf16ToUtf8(w.contact->DisplayAs),
                     "the card was written, but the contact could not be stored: " +
                         store_.LastError(),
                     true);
                continue;
            }
            // The state follows the contact's new id.
            if (w.contact->EntryID != w.oldEntryId)
                g->table->Rekey(w.contact->ContactID, w.oldEntryId, w.contact->EntryID);
            // What both sides now agree on is the card as it reads back, read as it was written.
            std::string fp = folder->Fingerprint(w.index);
            // The card is read back with what was written as the hint, so the stored base matches
            // the file's actual content.
            auto back = folder->ItemAs(w.index, w.item);
            if (!fp.empty() && back)
                g->table->Put(w.contact->ContactID, {w.contact->EntryID, fp, storedValues(*back)});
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
    // Returns empty text for a missing column or a null value, and remembers only the first
    // missing column's name.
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
    // Ids shorter than 32 characters are neither looked up nor kept; such a row gets a fresh id
    // below.
    bool known = entryId.size() >= 32 && store_.FindByEntryID(entryId, c);
    c.OwnerNuv = store_.OwnerNumber();
    std::string user = text("UserID");
    int32_t userId = 0;
    if (!user.empty()) {
        // The whole text must parse, so "12a" is refused. An empty UserID stays 0.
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
        // Every column is read before the missing check, so the error names the first missing one
        // in field order.
        if (member && f.itemProperty) c.*member = jx::Utf8ToUtf16(text(f.column));
    }
    std::u16string group = jx::Utf8ToUtf16(text("GroupName"));
    // Checked after the reads; nothing has been written when a row is refused for a missing
    // column.
    if (!missing.empty()) {
        why = "the column " + missing + " is missing";
        return false;
    }
    c.ContactGroup = GroupIDFor(group);
    if (entryId.size() >= 32)
        c.EntryID = entryId;
    else
        c.NewEntryID();
    // Rows are named 1-based, so rows.rows[0] is "row 1".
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
    // Every row counts as one batch item whether or not it is imported.
    for (size_t row = 0; row < rows.rows.size() && !Cancelled(); ++row) {
        batch.Item();
        std::string why;
        bool ok = importRow(rows, row, why);
        // A refused row gets its note and a failed progress event; the loop goes on to the next
        // row.
        if (!ok) Note("row " + std::to_string(row + 1), why, true);
        DoProgress(ok);
    }
    try {
        // A failed final commit fails the job after every row was already reported.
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
    // Every column but the last is read from Contacts. The last column is filled by the joined
    // group caption. With columns a, b and GroupName, this gives "select c.a, c.b, g.Caption as
    // GroupName ...".
    for (size_t i = 0; i + 1 < rows.columns.size(); ++i) sql += "c." + rows.columns[i].name + ", ";
    // A left join, so that a contact whose group is gone is still written.
    sql +=
        "g.Caption as GroupName from Contacts c left join ContactGroup g on c.ContactGroup = "
        "g.GroupID where c.OwnerNuv = :OwnerNuv and c.UserID <> c.OwnerNuv order by c.DisplayAs";
    try {
        appdb::Statement q = db_.prepare(sql);
        // The UserID <> OwnerNuv condition leaves out the contact whose UserID equals the owner's
        // number.
        q.bind(":OwnerNuv", static_cast<int64_t>(store_.OwnerNumber()));
        while (q.step()) {
            std::vector<std::optional<std::string>> values;
            for (int col = 0; col < q.columnCount(); ++col) {
                // A null stays an empty optional, and Bool columns are written as "True" or
                // "False".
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
    // Begin is sent only after the query, once the row count is known.
    DoBegin(n);
    std::string error;
    // The file is written in one step, and only then does each row get a success event.
    if (!WriteRowsetFile(fileName, rows, &error)) return Fail(error);
    for (int32_t i = 0; i < n && !Cancelled(); ++i) DoProgress(true);
    return JobResult::Finished;
}

// ---- worker -------------------------------------------------------------------------

ConnectionFactory SameDatabase(std::string path, std::string keyHex) {
    // Captures path and key by value; each call opens a new connection, with a 10000 ms busy
    // timeout.
    return [path, keyHex](std::string* error) -> std::unique_ptr<appdb::Database> {
        try {
            appdb::Database::Options options;
            options.keyHex = keyHex;
            options.busyTimeoutMs = 10000;
            // The start's checked open: a file it refuses is refused here as well.
            return appdb::openUserDatabaseFile(path, options, "userdb.key", error);
        } catch (const std::exception& e) {
            // A thrown error is returned as null, with the message when error is given.
            if (error) *error = e.what();
            return nullptr;
        }
    };
}

TWorkerThread::TWorkerThread(Job job, TCustomHelper::Notify notify)
    : job_(std::move(job)), notify_(std::move(notify)) {
    // The thread starts in the constructor body, after job_ and notify_ have been set.
    thread_ = std::thread([this] { run(); });
}

TWorkerThread::~TWorkerThread() {
    // Destroying the worker cancels the job and waits for it to end.
    Cancel();
    Join();
}

void TWorkerThread::Join() {
    // The joinable check lets Join be called more than once.
    if (thread_.joinable()) thread_.join();
}

void TWorkerThread::run() {
    // Sends only an End event with Failed, without a Begin, for failures before any helper runs.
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
            // The store uses db, which lives until the end of this block.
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
            // Run sends its own End event, so its result is not needed here.
            helper->Run(job_.fileName);
        }
    } catch (const std::exception& e) {
        // Exceptions from opening the database or setting up the helper end the job through
        // failEarly.
        failEarly(e.what());
    }
    // Set last, after the final event has been sent.
    finished_ = true;
}

}  // namespace ombrix
