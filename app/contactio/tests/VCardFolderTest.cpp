// The vCard folder against cards as address books write them (tests/vcards):
// what an import takes, what it refuses and why, and that an export changes
// no byte of a card but the lines of the properties a contact maps.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "JobRecorder.h"
#include "ScratchUserData.h"
#include "appdb/DbKey.h"
#include "appdb/UserData.h"
#include "contactio/ContactFolder.h"
#include "contactio/ImportExport.h"
#include "contactio/VCard.h"
#include "contacts/ContactFields.h"
#include "foundation/Funbase.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace fs = std::filesystem;

namespace ombrix::vcard_folder_test {
namespace {

// The single account whose database every test in this file uses.
constexpr int32_t kOwner = 5550011;

// VCARD_FIXTURES is a build-time macro holding the folder of sample cards.
std::string fixture(const std::string& name) {
    return std::string(VCARD_FIXTURES) + "/" + name;
}

// Reads a whole file. A failed read is recorded, and the empty result then makes later byte
// comparisons fail instead of crashing.
std::string bytesOf(const std::string& path) {
    std::string b;
    EXPECT_TRUE(ReadFileBytes(path, b)) << path;
    return b;
}

// Text lookup for the database, the store and every job; text(3) gives "text 3".
std::string text(int id) {
    return "text " + std::to_string(id);
}

using contactio_tests::Recorder;

// What a card's mapped properties must read as.
struct Expected {
    // file and card locate the card, with card as a zero-based index into that file. A property
    // missing from fields must read as empty, and dropped is the number of the card's properties
    // that ContactItem had no place for.
    const char* file;
    int card;
    std::map<std::string, std::u16string> fields;  // ContactItem property -> value
    std::string entryId;                           // empty: not checked
    size_t dropped;
};

// One entry per card, so several-cards.vcf has three. Ids such as "no-fn" and "several-cards#3"
// are the names the first test builds for cards without a UID.
const std::vector<Expected>& expectations() {
    static const std::vector<Expected> list = {
        {"v21-qp-latin1.vcf",
         0,
         {{"FileAs", u"Jürgen Müller"},
          {"FirstName", u"Jürgen"},
          {"LastName", u"Müller"},
          {"CompanyName", u"Bäckerei Müller"},
          {"Department", u"Vertrieb"},
          {"JobTitle", u"Leiter"},
          {"MobileTelephoneNumber", u"+49 170 1234567"},
          {"BusinessTelephoneNumber", u"+49 89 123456"},
          {"HomeTelephoneNumber", u"+49 89 654321"},
          {"BusinessFaxNumber", u"+49 89 123457"},
          {"Email1Address", u"juergen@example.de"},
          {"BusinessAddress", u"Hauptstraße 5"},
          {"BusinessAddressState", u"Bayern"},
          {"BusinessAddressPostalCode", u"80331"},
          {"BusinessAddressCountry", u"Deutschland"},
          {"Body", u"Erste Zeile\nZweite Zeile äöü"}},
         "v21-qp-latin1",
         0},
        {"v30-folded-photo.vcf",
         0,
         {{"FileAs", u"Dr. Siobhán O'Brien"},
          {"FirstName", u"Siobhán"},
          {"LastName", u"O'Brien"},
          {"CompanyName", u"Smith, Jones & Partners"},
          {"Department", u"Research"},
          {"JobTitle", u"Head of Research; Acoustics"},
          // The preferred mobile number is the mobile number; the second one takes Phone.
          {"PrimaryTelephoneNumber", u"+353 86 765 4321"},
          {"MobileTelephoneNumber", u"+353 87 123 4567"},
          {"BusinessTelephoneNumber", u"+353 1 234 5678"},
          {"HomeTelephoneNumber", u"+353 1 876 5432"},
          {"Email1Address", u"siobhan@example.ie"},
          {"BusinessAddress", u"Unit 4, Harbour Road"},
          {"BusinessAddressState", u"Co. Dublin"},
          {"BusinessAddressPostalCode", u"A96 X2Y3"},
          {"BusinessAddressCountry", u"Ireland"},
          {"WebPage", u"https://smith-jones.example/people/obrien"},
          {"Categories", u"Research"},
          {"Body",
           u"Met at the conference.\nPrefers e-mail, not calls; see notes: follow up in "
           u"spring, and bring the folded text along to check it stays one line."}},
         "9B3F6C1E-2A44-4C1D-8E55-0F5A2B7C9D10",
         2},  // the work e-mail and the home address
        {"v40-tel-uri.vcf",
         0,
         {{"FileAs", u"Ana Lima"},
          {"FirstName", u"Ana"},
          {"LastName", u"Lima"},
          {"CompanyName", u"Exemplo Ltda."},
          {"MobileTelephoneNumber", u"+55-11-91234-5678"},
          {"BusinessTelephoneNumber", u"+55-11-3456-7890"},
          {"BusinessFaxNumber", u"+55-11-3456-7891"},
          {"Email1Address", u"ana.lima@example.com.br"},
          {"BusinessAddress", u"Av. Paulista, 1000"},
          {"BusinessAddressState", u"SP"},
          {"BusinessAddressPostalCode", u"01310-100"},
          {"BusinessAddressCountry", u"Brasil"}},
         "urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1",
         0},
        {"bom-utf8.vcf",
         0,
         {{"FileAs", u"Åse Øster"},
          {"FirstName", u"Åse"},
          {"LastName", u"Øster"},
          {"HomeTelephoneNumber", u"+47 22 33 44 55"},
          {"Email1Address", u"ase@example.no"}},
         "bom-utf8",
         0},
        {"several-cards.vcf",
         0,
         {{"FileAs", u"Yuki Tanaka"},
          {"FirstName", u"Yuki"},
          {"LastName", u"Tanaka"},
          {"MobileTelephoneNumber", u"+81 90 1234 5678"}},
         "several-1",
         0},
        {"several-cards.vcf",
         1,
         {{"FileAs", u"Chidi Okafor"},
          {"FirstName", u"Chidi"},
          {"LastName", u"Okafor"},
          {"Email1Address", u"chidi@example.ng"}},
         "several-2",
         0},
        {"several-cards.vcf",
         2,
         {{"FileAs", u"Petra Novak"},
          {"FirstName", u"Petra"},
          {"LastName", u"Novak"},
          {"BusinessTelephoneNumber", u"+420 222 333 444"}},
         "several-cards#3",
         0},
        {"no-fn.vcf",
         0,
         {{"FileAs", u"Jan Kowalski"},
          {"FirstName", u"Jan"},
          {"LastName", u"Kowalski"},
          {"BusinessTelephoneNumber", u"+48 22 555 0101"}},
         "no-fn",
         0},
    };
    return list;
}

// Checks all 19 properties in kAll and not only those listed, so a property filled that should be
// empty fails too. The trace gives the card number from 1.
void expectItem(const ContactItem& item, const Expected& e) {
    SCOPED_TRACE(std::string(e.file) + " card " + std::to_string(e.card + 1));
    static const char* kAll[] = {"FileAs",
                                 "FirstName",
                                 "LastName",
                                 "CompanyName",
                                 "Department",
                                 "WebPage",
                                 "JobTitle",
                                 "Categories",
                                 "PrimaryTelephoneNumber",
                                 "MobileTelephoneNumber",
                                 "BusinessTelephoneNumber",
                                 "HomeTelephoneNumber",
                                 "BusinessFaxNumber",
                                 "Email1Address",
                                 "BusinessAddressCountry",
                                 "BusinessAddressState",
                                 "BusinessAddress",
                                 "BusinessAddressPostalCode",
                                 "Body"};
    for (const char* name : kAll) {
        auto it = e.fields.find(name);
        std::u16string want = it == e.fields.end() ? std::u16string() : it->second;
        EXPECT_EQ(jx::Utf16ToUtf8(*item.Property(name)), jx::Utf16ToUtf8(want)) << name;
    }
    if (!e.entryId.empty()) {
        EXPECT_EQ(item.EntryID, e.entryId);
    }
    // The count of dropped properties must match exactly, so a card with more or fewer dropped
    // properties fails.
    EXPECT_EQ(item.Dropped.size(), e.dropped);
}

// A copy of the fixture folder with an oversized file made on the spot.
std::string copyFixtures(const std::string& dir) {
    // Copies every fixture, then adds oversized.vcf, whose FN alone holds kMaxCardText characters.
    // The card's other lines push it past the limit, and the import refuses it with "more than 1
    // MB of text".
    const std::string folder = dir + "/contacts";
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(VCARD_FIXTURES))
        fs::copy_file(e.path(), folder + "/" + e.path().filename().string());
    std::string big = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:";
    big.append(vcard::kMaxCardText, 'x');
    big += "\r\nEND:VCARD\r\n";
    std::ofstream(folder + "/oversized.vcf", std::ios::binary) << big;
    return folder;
}

// Escapes a quote or backslash with a backslash and writes a newline as \n; other bytes below 0x20
// become spaces. The cast to unsigned char keeps UTF-8 bytes from being read as negative control
// bytes, so they pass through unchanged.
std::string json(const std::u16string& text) {
    std::string out = "\"";
    for (char c : jx::Utf16ToUtf8(text)) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out + "\"";
}

class VCardFolderFixture : public ::testing::Test {
protected:
    // For the second reader (tests/vobject_readback.py): the folder's readable
    // files and what the address book holds, as JSON.
    void handOver(const std::string& folder, const std::string& out) {
        // Copies only files that read as at least one card, with no problems and within
        // kMaxFileBytes, so the other reader sees just the files this import accepts.
        for (const auto& e : fs::directory_iterator(folder)) {
            auto read = vcard::ReadCards(bytesOf(e.path().string()));
            if (!read.cards.empty() && read.problems.empty() &&
                fs::file_size(e.path()) <= vcard::kMaxFileBytes)
                fs::copy_file(e.path(), fs::path(out) / e.path().filename());
        }
        ContactList list;
        ASSERT_TRUE(store_->LoadContacts(list));
        std::ofstream f(out + "/expected.json");
        f << "[\n";
        for (size_t i = 0; i < list.size(); ++i) {
            const TimContact& c = *list[i];
            f << (i ? ",\n" : "") << "{";
            bool first = true;
            // Writes each field that has both a text member and an item property, keyed by its
            // column name and read through the member pointer.
            for (const auto& field : ContactFields()) {
                auto member = field.Text();
                if (!member || !field.itemProperty) continue;
                f << (first ? "" : ", ") << "\"" << field.column << "\": " << json(c.*member);
                first = false;
            }
            f << "}";
        }
        f << "\n]\n";
    }

    // Opens the one account's database in the temporary folder, adds the default groups and builds
    // the store on its connection.
    void SetUp() override {
        auto s = ombrix::testsupport::ScratchUserData(tmp_.str(), text);
        data_ = std::make_unique<appdb::TUserData>(s, nullptr);
        ASSERT_TRUE(data_->OpenUserDatabase(kOwner, "", true, false));
        data_->InsertDefaultGroups();
        store_ = std::make_unique<TContactsDB>(kOwner, data_->Connection(), text);
    }

    // Runs one folder job to its end. The worker opens the database from its file and the key
    // under tmp_/cfg, the Recorder is waited on for End, and the worker is then joined.
    JobProgress run(JobKind kind, const std::string& folder) {
        TWorkerThread::Job j;
        j.kind = kind;
        j.ownerNumber = kOwner;
        j.openDatabase = SameDatabase(data_->DatabaseFile(kOwner),
                                      appdb::loadOrCreateDatabaseKey(tmp_.str() + "/cfg"));
        j.openFolder = VCardFolderOpener(folder);
        j.text = text;
        Recorder rec;
        TWorkerThread worker(std::move(j), std::ref(rec));
        JobProgress end = rec.waitEnd();
        worker.Join();
        return end;
    }

    // Matches DisplayAs exactly. With no match it records a failure and returns an empty contact,
    // so the caller's checks fail without dereferencing null.
    ContactPtr contactNamed(const std::u16string& name) {
        ContactList list;
        EXPECT_TRUE(store_->LoadContacts(list));
        for (const auto& c : list)
            if (c->DisplayAs == name) return c;
        ADD_FAILURE() << "no contact " << jx::Utf16ToUtf8(name);
        return std::make_shared<TimContact>();
    }

    // Members are destroyed in reverse order, so store_ and data_ close before tmp_ removes the
    // folder.
    testsupport::TempDir tmp_{"vcardfolder"};
    std::unique_ptr<appdb::TUserData> data_;
    std::unique_ptr<TContactsDB> store_;
};

TEST(VCardCards, FixturesReadAsTheirWritersMeantThem) {
    for (const auto& e : expectations()) {
        auto read = vcard::ReadCards(bytesOf(fixture(e.file)));
        ASSERT_GT(read.cards.size(), static_cast<size_t>(e.card)) << e.file;
        ContactItem item = ContactItemFromCard(read.cards[static_cast<size_t>(e.card)]);
        // The folder names cards without a UID by their file.
        if (item.EntryID.empty()) {
            // For example, several-cards.vcf card index 2 gets "several-cards#3", and the first
            // card of no-fn.vcf gets "no-fn".
            std::string stem = fs::path(e.file).stem().string();
            item.EntryID = e.card ? stem + "#" + std::to_string(e.card + 1) : stem;
        }
        expectItem(item, e);
    }
    EXPECT_EQ(vcard::ReadCards(bytesOf(fixture("several-cards.vcf"))).cards.size(), 3u);
    // A card cut off before its end yields no card and a single problem naming the missing
    // END:VCARD.
    auto broken = vcard::ReadCards(bytesOf(fixture("broken.vcf")));
    EXPECT_TRUE(broken.cards.empty());
    ASSERT_EQ(broken.problems.size(), 1u);
    EXPECT_NE(broken.problems[0].find("END:VCARD"), std::string::npos);
}

TEST(VCardCards, OddButValidLines) {
    struct Case {
        const char* name;
        std::string card;
        const char* property;
        std::u16string want;
    };
    // Each case is valid but unusual: lower-case names, tab folding, a colon inside a quoted
    // parameter, a quoted-printable soft line break, a Windows-1252 byte 0x80 read as €, bare
    // 8-bit text read as Latin-1, and a tel URI whose ;ext is not kept. The last case takes the
    // company as FileAs when there is no FN and no name.
    const std::string head = "BEGIN:VCARD\nVERSION:3.0\nFN:X\n";
    const std::vector<Case> cases = {
        {"lower-case names and LF only", "begin:vcard\nversion:3.0\nfn:Low\nend:vcard\n", "FileAs",
         u"Low"},
        {"tab folding", head + "NOTE:one\n\ttwo\nEND:VCARD\n", "Body", u"onetwo"},
        {"quoted parameter with a colon",
         head + "ADR;LABEL=\"a:b\";TYPE=work:;;Street;City;;1;C\nEND:VCARD\n", "BusinessAddress",
         u"Street"},
        {"quoted-printable soft break",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;ENCODING=QUOTED-PRINTABLE:Zo=\r\n=C3=AB\r\nEND:"
         "VCARD\r\n",
         "FileAs", u"Zoë"},
        {"windows-1252 charset",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=WINDOWS-1252;ENCODING=QUOTED-PRINTABLE:=80 "
         "Fran=E7ois\r\nEND:VCARD\r\n",
         "FileAs", u"€ François"},
        {"unlabelled 8-bit text taken as Latin-1", head + "NOTE:caf\xE9\nEND:VCARD\n", "Body",
         u"café"},
        {"tel URI with parameters",
         "BEGIN:VCARD\nVERSION:4.0\nFN:X\nTEL;VALUE=uri:tel:+1-555-0100;ext=7\nEND:VCARD\n",
         "PrimaryTelephoneNumber", u"+1-555-0100"},
        {"no FN, no name: the company", "BEGIN:VCARD\nVERSION:3.0\nORG:Acme\nEND:VCARD\n", "FileAs",
         u"Acme"},
    };
    for (const auto& c : cases) {
        auto item = ContactItemFromVCard(c.card);
        ASSERT_TRUE(item) << c.name;
        EXPECT_EQ(jx::Utf16ToUtf8(*item->Property(c.property)), jx::Utf16ToUtf8(c.want)) << c.name;
    }
}

// The copied folder holds eight readable cards and three files the import must refuse.
TEST_F(VCardFolderFixture, ImportTakesEveryCardAndNamesEachRefusedFile) {
    const std::string folder = copyFixtures(tmp_.str());
    JobProgress end = run(JobKind::ImportFolder, folder);
    ASSERT_EQ(end.result, JobResult::Finished) << end.error;
    EXPECT_EQ(end.succeeded, 8);
    EXPECT_EQ(end.failed, 3);
    std::map<std::string, std::string> refused;
    std::vector<std::string> partial;
    // Each note goes to the refused map under its file name, or is appended to partial in report
    // order.
    for (const auto& n : end.notes) (n.refused ? refused[n.item] : partial.emplace_back()) = n.text;
    EXPECT_NE(refused["broken.vcf"].find("END:VCARD"), std::string::npos);
    EXPECT_EQ(refused["empty.vcf"], "the file is empty");
    EXPECT_NE(refused["oversized.vcf"].find("more than 1 MB of text"), std::string::npos);
    EXPECT_EQ(refused.size(), 3u);
    // The second e-mail and address of the 3.0 card were not taken, and the report says so;
    // what no card's property has a place for is said once, for the whole import.
    ASSERT_EQ(partial.size(), 3u);
    // The last partial note covers the whole import, listing the properties no contact field can
    // hold.
    EXPECT_EQ(partial[2],
              "the address book has no place for middle names, city, name prefixes, departments "
              "after the first, categories after the first, photo, social-profile addresses, "
              "gender, languages; the cards keep them, the contacts do not");

    for (const auto& e : expectations()) {
        auto c = contactNamed(e.fields.at("FileAs"));
        // A card's UID is the contact's id; a card without one is not named by its place.
        auto cards = vcard::ReadCards(bytesOf(fixture(e.file))).cards;
        // A card with a UID gives the contact that id. Without one, the contact gets an id
        // starting with kEntryIdPrefix, and the file name is not used.
        bool ownId = cards.at(static_cast<size_t>(e.card)).Find("UID") != nullptr;
        if (ownId) {
            EXPECT_EQ(c->EntryID, e.entryId);
        } else {
            EXPECT_TRUE(c->EntryID.starts_with(TimContact::kEntryIdPrefix)) << c->EntryID;
        }
        auto has = [&](const char* property) {
            auto it = e.fields.find(property);
            return it == e.fields.end() ? std::u16string() : it->second;
        };
        // These comparisons pin the mapping: MobileTelephoneNumber to MPhone,
        // PrimaryTelephoneNumber to APhone, BusinessAddress to Address and Body to Remark.
        EXPECT_EQ(jx::Utf16ToUtf8(c->MPhone), jx::Utf16ToUtf8(has("MobileTelephoneNumber")))
            << e.file;
        EXPECT_EQ(jx::Utf16ToUtf8(c->APhone), jx::Utf16ToUtf8(has("PrimaryTelephoneNumber")))
            << e.file;
        EXPECT_EQ(jx::Utf16ToUtf8(c->Address), jx::Utf16ToUtf8(has("BusinessAddress"))) << e.file;
        EXPECT_EQ(jx::Utf16ToUtf8(c->Remark), jx::Utf16ToUtf8(has("Body"))) << e.file;
    }
    ContactList list;
    ASSERT_TRUE(store_->LoadContacts(list));
    EXPECT_EQ(list.size(), 8u);

    // Imported again: the same cards, no copies.
    EXPECT_EQ(run(JobKind::ImportFolder, folder).succeeded, 8);
    ASSERT_TRUE(store_->LoadContacts(list));
    EXPECT_EQ(list.size(), 8u);
}

// Importing first links each contact to its card, so the export writes back into the same files.
TEST_F(VCardFolderFixture, ExportKeepsEveryByteButTheChangedProperties) {
    const std::string folder = copyFixtures(tmp_.str());
    ASSERT_EQ(run(JobKind::ImportFolder, folder).succeeded, 8);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(folder))
        before[e.path().filename().string()] = bytesOf(e.path().string());

    // Nothing changed: not a byte moves, not even in the cards that have no FN or a photo.
    JobProgress end = run(JobKind::ExportFolder, folder);
    ASSERT_EQ(end.result, JobResult::Finished) << end.error;
    EXPECT_EQ(end.succeeded, 8);
    for (const auto& [name, bytes] : before) EXPECT_EQ(bytesOf(folder + "/" + name), bytes) << name;

    // One field of a contact per kind of card changes; only its line does.
    struct Change {
        // contact finds the contact by DisplayAs, and field is the member set to value. oldLines
        // must occur in file before the export, and newLines replaces it after.
        std::u16string contact;
        std::u16string TimContact::*field;
        std::u16string value;
        const char* file;
        std::string oldLines, newLines;
    };
    // Changing Jürgen's postcode rewrites his whole ISO-8859-1 quoted-printable ADR line, soft
    // break included, as UTF-8 quoted-printable. Jan's card had no TITLE, so the new line goes in
    // before END:VCARD. Ana's 4.0 card writes the numbers as tel URIs with spaces turned to
    // hyphens.
    const std::vector<Change> changes = {
        {u"Jürgen Müller", &TimContact::PostCode, u"80333", "v21-qp-latin1.vcf",
         "ADR;WORK;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=DFe 5;M=FCnchen;Bayern;"
         "80331;Deutschla=\r\nnd\r\n",
         // Quoted-printable again, in UTF-8.
         "ADR;WORK;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=C3=9Fe 5;M=C3=BCnchen;"
         "Bayern;80333;Deutschland\r\n"},
        {u"Dr. Siobhán O'Brien", &TimContact::MPhone, u"+353 86 000 0000", "v30-folded-photo.vcf",
         "TEL;type=CELL;type=VOICE;type=pref:+353 87 123 4567\r\n",
         "TEL;type=CELL;type=VOICE;type=pref:+353 86 000 0000\r\n"},
        {u"Ana Lima", &TimContact::CPhone, u"+55 11 0000 0000", "v40-tel-uri.vcf",
         "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+55-11-3456-7890\r\n",
         "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+55-11-0000-0000\r\n"},
        {u"Chidi Okafor", &TimContact::EMail, u"chidi@example.org", "several-cards.vcf",
         "EMAIL:chidi@example.ng\r\n", "EMAIL:chidi@example.org\r\n"},
        {u"Jan Kowalski", &TimContact::HeadShip, u"Engineer", "no-fn.vcf", "END:VCARD\r\n",
         "TITLE:Engineer\r\nEND:VCARD\r\n"},
        // A number the contact no longer has goes; one it gained is added, as 4.0 writes it.
        {u"Jürgen Müller", &TimContact::HPhone, u"", "v21-qp-latin1.vcf",
         "TEL;HOME:+49 89 654321\r\n", ""},
        {u"Ana Lima", &TimContact::HPhone, u"+55 11 99999 0000", "v40-tel-uri.vcf", "END:VCARD\r\n",
         "TEL;VALUE=uri;TYPE=\"home,voice\":tel:+55-11-99999-0000\r\nEND:VCARD\r\n"},
    };
    for (const auto& c : changes) {
        auto contact = contactNamed(c.contact);
        (*contact).*c.field = c.value;
        ASSERT_TRUE(store_->UpdateContact(*contact));
    }
    // And one made here, with text that needs escaping, for a new card.
    TimContact made;
    made.OwnerNuv = kOwner;
    made.DisplayAs = u"Zoë Ng; \"Z\", Jr.";
    made.FirstName = u"Zoë";
    made.LastName = u"Ng";
    made.CompanyName = u"Ng, Ng; Partners";
    made.DeptName = u"R&D";
    made.HeadShip = u"Lead\\Owner";
    made.HomePage = u"https://example.org/a,b;c";
    made.APhone = u"+1 555 0100";
    made.MPhone = u"+1 555 0101";
    made.CPhone = u"+1 555 0102";
    made.HPhone = u"+1 555 0103";
    made.FaxNumber = u"+1 555 0104";
    made.EMail = u"zoe@example.org";
    made.Address = u"1 Main St, Apt 2";
    made.State = u"NY";
    made.PostCode = u"10001";
    made.Country = u"USA";
    made.Remark = u"Line one\nLine two; with, marks";
    // InsertContact leaves the new id in made.EntryID, which names the new card's file.
    ASSERT_NE(store_->InsertContact(made), 0);
    end = run(JobKind::ExportFolder, folder);
    // 9 counts the eight imported contacts plus the new one.
    EXPECT_EQ(end.succeeded, 9);
    // The new card's bytes are taken as written; the expected edits below apply only to the
    // fixture files.
    before[made.EntryID + ".vcf"] = bytesOf(folder + "/" + made.EntryID + ".vcf");
    // Each file is what it was with exactly the changed lines replaced.
    for (const auto& c : changes) {
        std::string& want = before[c.file];
        size_t at = want.find(c.oldLines);
        ASSERT_NE(at, std::string::npos) << c.file;
        // Replaces the first occurrence only. Both v40 changes apply in turn to the same file, as
        // do both of Jürgen's.
        want.replace(at, c.oldLines.size(), c.newLines);
    }
    for (const auto& [name, bytes] : before) EXPECT_EQ(bytesOf(folder + "/" + name), bytes) << name;
    // And what was written reads back as it was meant, here and in another reader.
    EXPECT_EQ(run(JobKind::ImportFolder, folder).succeeded, 9);
    EXPECT_EQ(jx::Utf16ToUtf8(contactNamed(made.DisplayAs)->Remark), jx::Utf16ToUtf8(made.Remark));
    EXPECT_EQ(jx::Utf16ToUtf8(contactNamed(made.DisplayAs)->CompanyName),
              jx::Utf16ToUtf8(made.CompanyName));
    // Hands the files over for the external reader only when CONTACTIO_READBACK_DIR is set.
    if (const char* out = std::getenv("CONTACTIO_READBACK_DIR")) handOver(folder, out);
    EXPECT_EQ(jx::Utf16ToUtf8(contactNamed(u"Jürgen Müller")->PostCode), "80333");
    EXPECT_EQ(jx::Utf16ToUtf8(contactNamed(u"Jürgen Müller")->Address), "Hauptstraße 5");
    // The card writes the number as a tel: URI; it is the same number, so the contact keeps
    // it as the user typed it.
    EXPECT_EQ(jx::Utf16ToUtf8(contactNamed(u"Ana Lima")->CPhone), "+55 11 0000 0000");
}

// A contact made in the address book already has an id before any export.
TEST_F(VCardFolderFixture, NewContactsGetTheirOwnIdAsUidSoNothingDoubles) {
    const std::string folder = tmp_.str() + "/out";
    TimContact c;
    c.OwnerNuv = kOwner;
    c.DisplayAs = u"New Person";
    c.MPhone = u"+1 555 0100";
    ASSERT_NE(store_->InsertContact(c), 0);
    const std::string id = c.EntryID;

    ASSERT_EQ(run(JobKind::ExportFolder, folder).succeeded, 1);
    ContactList list;
    ASSERT_TRUE(store_->LoadContacts(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->EntryID, id);
    // The new file is named by the id, and the card carries the same id as its UID, so a later
    // import matches it.
    std::string card = bytesOf(folder + "/" + id + ".vcf");
    EXPECT_NE(card.find("UID:" + id + "\r\n"), std::string::npos);

    // A second export updates the same file; an import of it updates the same contact.
    ASSERT_EQ(run(JobKind::ExportFolder, folder).succeeded, 1);
    // The directory still holds one entry, so the second export rewrote the file instead of adding
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    ASSERT_EQ(run(JobKind::ImportFolder, folder).succeeded, 1);
    ASSERT_TRUE(store_->LoadContacts(list));
    EXPECT_EQ(list.size(), 1u);
}

// TempName gives ".<name>.tmp". Opening a TVCardFolder deletes a leftover temp file of a card but
// keeps notes.tmp, whose name does not follow that pattern.
TEST_F(VCardFolderFixture, TemporaryFilesHaveOneNameAndGoAtTheNextOpen) {
    const std::string folder = copyFixtures(tmp_.str());
    // What a save killed before its rename leaves, and a file of the user's.
    const std::string left = folder + "/" + TVCardFolder::TempName("no-fn.vcf");
    std::ofstream(left) << "half a card";
    std::ofstream(folder + "/notes.tmp") << "mine";
    EXPECT_EQ(TVCardFolder::TempName("no-fn.vcf"), ".no-fn.vcf.tmp");
    TVCardFolder opened(folder);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(folder + "/notes.tmp"));

    ASSERT_EQ(run(JobKind::ImportFolder, folder).succeeded, 8);
    auto c = contactNamed(u"Jan Kowalski");
    c->HeadShip = u"Engineer";
    ASSERT_TRUE(store_->UpdateContact(*c));
    // After an export that rewrote a card, no .tmp file may remain except the user's notes.tmp.
    ASSERT_EQ(run(JobKind::ExportFolder, folder).succeeded, 8);
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
                     name != "notes.tmp")
            << name;
    }
}

TEST_F(VCardFolderFixture, HugeFileIsRefusedUnreadWithItsReason) {
    const std::string folder = tmp_.str() + "/huge";
    fs::create_directories(folder);
    {
        std::ofstream f(folder + "/huge.vcf", std::ios::binary);
        f << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:";
    }
    // 200 MB without writing them: a sparse file reads as zeros.
    fs::resize_file(folder + "/huge.vcf", 200u * 1024 * 1024);
    std::ofstream(folder + "/ok.vcf") << "BEGIN:VCARD\nVERSION:3.0\nFN:Fine\nEND:VCARD\n";
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    JobProgress end = run(JobKind::ImportFolder, folder);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_EQ(end.failed, 1);
    ASSERT_EQ(end.notes.size(), 1u);
    EXPECT_EQ(end.notes[0].item, "huge.vcf");
    // The file is refused with its size limit as the reason, and the small card next to it is
    // still imported.
    EXPECT_NE(end.notes[0].text.find("larger than 64 MB"), std::string::npos);
    // On Linux ru_maxrss is in kilobytes, so 64 * 1024 caps the peak growth at 64 MB, well under
    // the file's 200 MB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KB more at the peak";
}

TEST_F(VCardFolderFixture, OverlongFieldsAreCutAndCounted) {
    const std::string folder = tmp_.str() + "/long";
    fs::create_directories(folder);
    // The 40 nines fill the sixth ADR component, the postal code.
    std::string card = "BEGIN:VCARD\nVERSION:3.0\nFN:" + std::string(300, 'n') +
                       "\nADR;TYPE=work:;;Street;;;" + std::string(40, '9') +
                       ";\nTEL;TYPE=cell:+1 555 0100\nEND:VCARD\n";
    std::ofstream(folder + "/long.vcf") << card;
    JobProgress end = run(JobKind::ImportFolder, folder);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_EQ(end.shortened, 2);
    ASSERT_EQ(end.notes.size(), 2u);
    EXPECT_FALSE(end.notes[0].refused);
    ContactList list;
    ASSERT_TRUE(store_->LoadContacts(list));
    ASSERT_EQ(list.size(), 1u);
    // The 300-character FN is cut to 128 and the postcode to 16, which makes the two shortened
    // notes; the phone number is untouched.
    EXPECT_EQ(list[0]->DisplayAs.size(), 128u);
    EXPECT_EQ(list[0]->PostCode, std::u16string(16, u'9'));
    EXPECT_EQ(list[0]->MPhone, u"+1 555 0100");
}

TEST(VCardCards, FingerprintIsWhatTheCardSaysNotHowItIsLaidOut) {
    // The photo is one 100,000-byte value, past the reader's buffer whether it is folded or not.
    const std::string photo(100000, 'Q');  // past the reader's buffer, folded or not
    const std::string base =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ann Lee\r\nTEL;CELL;PREF:+1 555 0100\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE:one=0D=0Atwo\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:" +
        photo + "\r\nEND:VCARD\r\n";
    auto fingerprint = [](const std::string& card) {
        auto read = vcard::ReadCards(card);
        EXPECT_EQ(read.cards.size(), 1u) << card.substr(0, 200);
        return read.cards.empty() ? std::string() : read.cards[0].fingerprint;
    };
    auto swap = [](std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    std::string lf = base;
    // Turns every CRLF into LF, giving the same card with different line ends.
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
    std::string folded = base;
    const std::string photoLine = "PHOTO;ENCODING=BASE64;TYPE=JPEG:" + photo;
    // Replaces the one-line photo with its folded form.
    folded = swap(folded, photoLine + "\r\n", vcard::Fold(photoLine, "\r\n"));
    const struct {
        const char* name;
        std::string card;
        bool same;
    } cases[] = {
        {"LF line ends", lf, true},
        {"folded photo", folded, true},
        {"folded with tabs, LF", swap(lf, "FN:Ann Lee\n", "FN:Ann\n\t Lee\n"), true},
        {"soft break in quoted-printable", swap(base, "one=0D=0Atwo", "one=0D=\r\n=0Atwo"), true},
        {"other order",
         swap(swap(base, "FN:Ann Lee\r\n", ""), "END:VCARD", "FN:Ann Lee\r\nEND:VCARD"), true},
        {"parameter case", swap(base, "TEL;CELL;PREF", "tel;cell;pref"), true},
        {"a value changed", swap(base, "0100", "0101"), false},
        {"the value's case changed", swap(base, "Ann Lee", "Ann LEE"), false},
        {"the photo changed", swap(base, "QQQ\r\n", "QQR\r\n"), false},
        {"a line added", swap(base, "END:VCARD", "BDAY:1990-01-01\r\nEND:VCARD"), false},
    };
    // Layout changes (line ends, folding, parameter case, order of lines) must keep the
    // fingerprint; changes to values, to a value's case, to the photo, or an added line must
    // change it.
    const std::string want = fingerprint(base);
    for (const auto& c : cases) EXPECT_EQ(fingerprint(c.card) == want, c.same) << c.name;
    // The exact digest sees every byte.
    EXPECT_NE(vcard::ReadCards(lf).cards.at(0).exact, vcard::ReadCards(base).cards.at(0).exact);
}

TEST(VCardCards, FoldingEndsOnBytesThatAreNotUtf8) {
    // A header of the user's card may hold any bytes; folding it must still end.
    const std::string header = "X-" + std::string(200, '\x80');
    const std::string folded = vcard::Fold(header + ":v", "\r\n");
    EXPECT_GT(folded.size(), header.size());
    // Folding about 204 bytes into lines of at most 75 needs about three breaks, each adding a few
    // bytes, which stays under 20 extra.
    EXPECT_LT(folded.size(), header.size() + 20);
}

TEST(VCardCut, NeverSplitsASurrogatePair) {
    // The emoji is a surrogate pair, so s is 4 code units long. A cut to 3 would split the pair,
    // so it cuts to 2 and reports a cut.
    std::u16string s = u"ab\U0001F600";
    EXPECT_TRUE(CutToLength(s, 3));
    EXPECT_EQ(s, u"ab");
    std::u16string t = u"abc";
    // Text already within the limit reports no cut, and a limit of 0 also reports no cut.
    EXPECT_FALSE(CutToLength(t, 3));
    EXPECT_FALSE(CutToLength(t, 0));
}

}  // namespace
}  // namespace ombrix::vcard_folder_test
