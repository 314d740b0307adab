/*
 * Runs the contact import and export code end to end: the rowset XML reader and writer, vCard
 * conversion, and jobs run on a TWorkerThread against real per-account user databases. The fixture
 * opens two accounts' databases in one temporary folder, inserts their default groups and wraps
 * each connection in a TContactsDB. Tests add contacts through that store, build a Job naming a
 * kind, an owner and a file or folder opener, and hand it to run(). run() blocks on the Recorder
 * until the End notice arrives and then joins the worker, so every recorded event is in place
 * before any assertion reads it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "JobRecorder.h"
#include "ScratchUserData.h"
#include "appdb/DbKey.h"
#include "appdb/UserData.h"
#include "contactio/ContactFile.h"
#include "contactio/ContactFolder.h"
#include "contactio/ImportExport.h"
#include "foundation/Funbase.h"
#include "platform/process.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace fs = std::filesystem;

namespace ombrix::contact_io_test {
namespace {

// Two account numbers. SetUp opens one database per number in the same folder, and jobs run as
// kOther show that data moves from one account to the other.
constexpr int32_t kOwner = 5550001;
constexpr int32_t kOther = 5550002;

// Text lookup given to the databases, the stores and every job, so any message id yields a
// non-empty string; for example, text(12) returns "text 12".
std::string text(int id) {
    return "text " + std::to_string(id);
}

// Collects a worker's notices and waits for the end.
using contactio_tests::Recorder;

// Two accounts' real User.dat files in one home.
class ContactIoFixture : public ::testing::Test {
protected:
    // For each account: settings come from ScratchUserData in dir_, the database is opened, and
    // the store is built on that TUserData's connection. An ASSERT failure here ends SetUp, and
    // gtest then skips the test body.
    void SetUp() override {
        const std::string tmpl = ombrix::testsupport::MakeTempFolder("contactio");
        dir_ = tmpl;
        for (int32_t n : {kOwner, kOther}) {
            appdb::TUserData::Settings s = ombrix::testsupport::ScratchUserData(dir_, text);
            auto data = std::make_unique<appdb::TUserData>(s, nullptr);
            ASSERT_TRUE(data->OpenUserDatabase(n, "", true, false));
            data->InsertDefaultGroups();  // as at the first login
            // The store uses data's connection, so data_ must outlive stores_; TearDown keeps that
            // order.
            stores_[n] = std::make_unique<TContactsDB>(n, data->Connection(), text);
            data_[n] = std::move(data);
        }
    }
    void TearDown() override {
        // Stores go first because each one uses a connection owned by a TUserData in data_. The
        // folder's owner access is restored before it is removed, so the removal is not blocked
        // after a test has changed permissions.
        stores_.clear();
        data_.clear();
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    // Both helpers default to kOwner. Only the two numbers opened in SetUp have entries in the
    // maps.
    TContactsDB& store(int32_t n = kOwner) { return *stores_[n]; }
    appdb::Database& db(int32_t n = kOwner) { return data_[n]->Connection(); }

    // Builds a worker job for account n. The file stays empty for folder jobs, whose openFolder
    // the test sets itself. openDatabase pairs that account's database file with the key loaded or
    // created under dir_/cfg.
    TWorkerThread::Job job(JobKind kind, int32_t n = kOwner, std::string file = {}) {
        TWorkerThread::Job j;
        j.kind = kind;
        j.fileName = std::move(file);
        j.ownerNumber = n;
        j.openDatabase =
            SameDatabase(data_[n]->DatabaseFile(n), appdb::loadOrCreateDatabaseKey(dir_ + "/cfg"));
        j.text = text;
        return j;
    }

    // The Recorder is passed by std::ref, so notices land in the caller's object and not in a
    // copy. waitEnd returns the End notice, and only then is the worker joined and expected to
    // report Finished.
    JobProgress run(TWorkerThread::Job j, Recorder& rec) {
        TWorkerThread worker(std::move(j), std::ref(rec));
        JobProgress end = rec.waitEnd();
        worker.Join();
        EXPECT_TRUE(worker.Finished());
        return end;
    }

    // MPhone is "555" plus the last three characters of the name, or the whole name if it has
    // three or fewer; "Contact 1000" gives "555000" and "Bob" gives "555Bob". A group caption is
    // looked up first, and a zero id means it is absent and gets created, so repeated captions
    // share one group. An empty caption leaves ContactGroup at its default.
    int32_t addContact(const std::string& name, const std::string& group = {}, int32_t n = kOwner) {
        TimContact c;
        c.OwnerNuv = n;
        c.DisplayAs = jx::Utf8ToUtf16(name);
        c.MPhone = u"555" + jx::Utf8ToUtf16(name.substr(name.size() > 3 ? name.size() - 3 : 0));
        if (!group.empty()) {
            int32_t id = store(n).FindGroupByCaption(jx::Utf8ToUtf16(group));
            c.ContactGroup = id ? id : store(n).AddGroup(jx::Utf8ToUtf16(group));
        }
        return store(n).InsertContact(c);
    }

    // A failed load is recorded as a test failure, and the list is returned as it stands.
    ContactList contacts(int32_t n = kOwner) {
        ContactList list;
        EXPECT_TRUE(store(n).LoadContacts(list));
        return list;
    }

    // Groups are listed by their code, which is the decimal group id as UTF-16 text. A contact
    // whose group id is not in the list yields "?", which matches no real caption.
    std::string groupOf(const TimContact& c, int32_t n = kOwner) {
        appdb::TNNameCodeList groups;
        store(n).LoadGroups(groups);
        int i = groups.IndexOfCode(jx::Utf8ToUtf16(std::to_string(c.ContactGroup)));
        return i < 0 ? std::string("?") : jx::Utf16ToUtf8(groups.Items(i).Name);
    }

    // dir_ is the per-test home for both accounts' databases and the key folder. data_ owns each
    // account's TUserData, and stores_ holds the contact store built on its connection.
    std::string dir_;
    std::map<int32_t, std::unique_ptr<appdb::TUserData>> data_;
    std::map<int32_t, std::unique_ptr<TContactsDB>> stores_;
};

// ---- the file format ------------------------------------------------------------

TEST(ContactFile, RoundTripKeepsNullsHostileTextAndLineBreaks) {
    // Every cell of the new row starts as nullopt, so columns left unset are written as null and
    // must come back as null. Column 3 is the Bool column checked after parsing.
    Rowset r;
    r.columns = ContactFileColumns();
    std::vector<std::optional<std::string>> row(r.columns.size());
    row[0] = "7";
    row[3] = "True";
    // Newline, tab, both quote kinds, markup characters and the CDATA end marker must all survive
    // escaping and come back unchanged.
    row[static_cast<size_t>(r.columnIndex("Remark"))] = "two\nlines\ttab 'q' \"dq\" <&> ]]>";
    row[static_cast<size_t>(r.columnIndex("DisplayAs"))] = "张伟 \x01 bell";
    // The empty string is set on purpose: after the round trip it must stay distinct from null.
    row[static_cast<size_t>(r.columnIndex("GroupName"))] = "";
    r.rows.push_back(row);
    std::string xml = RowsetToXml(r);
    Rowset back;
    std::string err;
    ASSERT_TRUE(ParseRowset(xml, back, &err)) << err;
    ASSERT_EQ(back.columns.size(), r.columns.size());
    EXPECT_EQ(back.columns[3].type, RowsetColumn::Type::Bool);
    ASSERT_EQ(back.rows.size(), 1u);
    const auto& b = back.rows[0];
    EXPECT_EQ(b[0], "7");
    EXPECT_FALSE(b[1].has_value());  // null stays null
    EXPECT_EQ(b[static_cast<size_t>(back.columnIndex("Remark"))],
              "two\nlines\ttab 'q' \"dq\" <&> ]]>");
    // The control byte \x01 comes back as a space, so the surrounding spaces give three in a row.
    // The lower-case column name also shows that columnIndex ignores case.
    EXPECT_EQ(b[static_cast<size_t>(back.columnIndex("displayas"))], "张伟   bell");
    EXPECT_EQ(b[static_cast<size_t>(back.columnIndex("GroupName"))], "");
}

// Each input must be refused with a message: empty text, non-XML, XML without a schema, HTML, and
// a root that declares the namespace but holds no schema or data.
TEST(ContactFile, RefusesWhatIsNotARecordset) {
    Rowset r;
    for (const char* bad : {"", "not xml", "<xml/>", "<html><body/></html>",
                            "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00C04FB6C2B0'/>"}) {
        std::string err;
        EXPECT_FALSE(ParseRowset(bad, r, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
    // Another program's prefixes and pending inserts are fine.
    std::string other =
        "<root xmlns:a='uuid:BDC6E3F0-6DA3-11d1-A2A3-00C04FB6C2B0' "
        "xmlns:b='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
        "xmlns:c='urn:schemas-microsoft-com:rowset' xmlns:d='#RowsetSchema'>"
        "<a:Schema id='RowsetSchema'><a:ElementType name='row'>"
        "<a:AttributeType name='c0' c:name='Display As'><a:datatype b:type='i4'/></a:AttributeType>"
        "</a:ElementType></a:Schema>"
        "<c:data><d:row c0='1'/><c:insert><d:row c0='2'/></c:insert></c:data></root>";
    // The namespaces carry other prefixes, yet the file parses, so the reader goes by namespace
    // and not by prefix. The column takes its name from the c:name attribute instead of "c0", i4
    // becomes Int, and the row inside the insert element counts as a second row.
    ASSERT_TRUE(ParseRowset(other, r));
    EXPECT_EQ(r.columns[0].name, "Display As");
    EXPECT_EQ(r.columns[0].type, RowsetColumn::Type::Int);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[1][0], "2");
}

// Builds 60,000 nested insert elements around a single row and writes them to a file; the file
// reader must refuse with a message about nesting.
TEST(ContactFile, DeeplyNestedFileIsRefusedNotFollowed) {
    // 60,000 nested elements in 1.4 MB, as a crafted file has them.
    const std::string head =
        "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00C04FB6C2B0' "
        "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' "
        "xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>"
        "<s:Schema id='RowsetSchema'><s:ElementType name='row'>"
        "<s:AttributeType name='DisplayAs'/></s:ElementType></s:Schema><rs:data>";
    std::string xml = head;
    for (int i = 0; i < 60000; ++i) xml += "<rs:insert>";
    xml += "<z:row DisplayAs='deep'/>";
    for (int i = 0; i < 60000; ++i) xml += "</rs:insert>";
    xml += "</rs:data></xml>";
    testsupport::TempDir dir("deeprowset");
    const std::string file = dir.str() + "/deep.xml";
    std::ofstream(file, std::ios::binary) << xml;
    Rowset r;
    std::string err;
    EXPECT_FALSE(ReadRowsetFile(file, r, &err));
    EXPECT_NE(err.find("nest"), std::string::npos) << err;

    // Any other element nested that deep is refused before a tree of it is built
    // (8.6 million levels in 60 MB once took 912 MB); a few levels are passed over.
    for (int levels : {60000, 20}) {
        SCOPED_TRACE(levels);
        std::string other = head;
        // Each level holds an attribute containing '>', a comment with a tag in it, CDATA with a
        // tag in it, and an empty element, so depth must be counted by real elements and not by
        // angle brackets. The test treats more than 1000 levels as too deep, while 20 levels parse
        // and the row after them is still found.
        for (int i = 0; i < levels; ++i) other += "<x a='>'><!-- <y> --><![CDATA[<z>]]><w/>";
        for (int i = 0; i < levels; ++i) other += "</x>";
        other += "<z:row DisplayAs='flat'/></rs:data></xml>";
        if (levels > 1000) {
            EXPECT_FALSE(ParseRowset(other, r, &err));
            EXPECT_NE(err.find("nest too deeply"), std::string::npos) << err;
            continue;
        }
        ASSERT_TRUE(ParseRowset(other, r, &err)) << err;
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0][0], "flat");
    }

    // A file above the limit is refused before it is read.
    const std::string huge = dir.str() + "/huge.xml";
    // Only the header is written, and resize_file pads the file with zero bytes to one byte over
    // kMaxRowsetFileBytes. The "larger" message shows the refusal comes from the size and not from
    // parsing.
    std::ofstream(huge) << head;
    fs::resize_file(huge, kMaxRowsetFileBytes + 1);
    EXPECT_FALSE(ReadRowsetFile(huge, r, &err));
    EXPECT_NE(err.find("larger"), std::string::npos) << err;
}

// ---- vCards ---------------------------------------------------------------------------

TEST(VCard, RoundTripFoldsLongLinesAndReadsOtherWriters) {
    // FileAs holds a comma, a semicolon and quotes, and CompanyName holds a semicolon, all of
    // which need vCard escaping. Body has 60 CJK characters of three UTF-8 bytes each, 180 bytes,
    // so folding is needed to keep every line within 75 bytes.
    ContactItem i;
    i.EntryID = "uid-1";
    i.FileAs = u"Wei, Li; \"Boss\"";
    i.FirstName = u"Li";
    i.LastName = u"Wei";
    i.CompanyName = u"Acme; Co";
    i.Department = u"R&D";
    i.Categories = u"Friends";
    i.MobileTelephoneNumber = u"+86 138";
    i.BusinessFaxNumber = u"12";
    i.Body = std::u16string(60, u'长') + u"\nsecond line";
    i.BusinessAddress = u"1 Main St";
    i.BusinessAddressCountry = u"China";
    std::string card = ContactItemToVCard(i);
    for (const auto& line : SplitLines(card)) EXPECT_LE(line.size(), 75u) << line;
    auto back = ContactItemFromVCard(card);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->FileAs, i.FileAs);
    EXPECT_EQ(back->CompanyName, i.CompanyName);
    EXPECT_EQ(back->Department, i.Department);
    EXPECT_EQ(back->Body, i.Body);
    EXPECT_EQ(back->MobileTelephoneNumber, i.MobileTelephoneNumber);
    EXPECT_EQ(back->BusinessFaxNumber, i.BusinessFaxNumber);
    EXPECT_EQ(back->BusinessAddressCountry, i.BusinessAddressCountry);
    EXPECT_EQ(back->EntryID, "uid-1");

    // A 2.1 card from another writer: bare type parameters such as CELL and HOME, a grouped
    // item1.TEL marked pref that becomes the primary number, and "Work,Golf", of which only the
    // first category is kept.
    auto v21 = ContactItemFromVCard(
        "BEGIN:VCARD\nVERSION:2.1\nN:Doe;Jane\nFN:Jane Doe\nTEL;CELL:111\nTEL;HOME:222\n"
        "item1.TEL;type=pref:333\nEMAIL;INTERNET:j@d\nCATEGORIES:Work,Golf\nEND:VCARD\n");
    ASSERT_TRUE(v21);
    EXPECT_EQ(v21->MobileTelephoneNumber, u"111");
    EXPECT_EQ(v21->HomeTelephoneNumber, u"222");
    EXPECT_EQ(v21->PrimaryTelephoneNumber, u"333");
    EXPECT_EQ(v21->Categories, u"Work");
    // A card that is not a vCard, and one cut off before END:VCARD, both yield no item.
    EXPECT_FALSE(ContactItemFromVCard("BEGIN:VCALENDAR\nEND:VCALENDAR\n"));
    EXPECT_FALSE(ContactItemFromVCard("BEGIN:VCARD\nFN:cut off\n"));
}

// ---- jobs on the worker ------------------------------------------------------------------

TEST_F(ContactIoFixture, ExportOfAThousandContactsShowsProgressAndImportRecreatesGroups) {
    // Contact i gets groups[i % 4], so row 0 has no group, row 1 is Friends, row 2 Work and row 3
    // the caption with quotes and a percent sign. The inserts share one transaction, committed
    // before the job starts, so the worker sees all 1000.
    const char* groups[] = {"", "Friends", "Work", "Golf \"club\" 100%"};
    {
        appdb::Transaction t(db());
        for (int i = 0; i < 1000; ++i)
            addContact("Contact " + std::to_string(1000 + i), groups[i % 4]);
        t.commit();
    }
    std::string file = dir_ + "/contacts.xml";
    Recorder rec;
    JobProgress end = run(job(JobKind::ExportFile, kOwner, file), rec);
    EXPECT_EQ(end.result, JobResult::Finished) << end.error;
    // 1002 events are one Begin carrying the total, one Progress per contact and one End.
    ASSERT_EQ(rec.events.size(), 1002u);
    EXPECT_EQ(rec.events.front().event, JobProgress::Event::Begin);
    EXPECT_EQ(rec.events.front().total, 1000);
    for (size_t i = 1; i <= 1000; ++i) {
        EXPECT_EQ(rec.events[i].event, JobProgress::Event::Progress);
        // The succeeded count in Progress is cumulative: the i-th Progress reports i.
        EXPECT_EQ(rec.events[i].succeeded, static_cast<int32_t>(i));
    }
    EXPECT_EQ(end.total, 1000);
    EXPECT_EQ(end.succeeded, 1000);
    EXPECT_EQ(end.failed, 0);

    // Checked by xmllint when it is installed (started without a shell).
    std::string error;
    // Spawn yields nothing when xmllint cannot be started, and the check is then skipped. An exit
    // status of 0 means xmllint found the file well-formed.
    if (auto lint = platform::Spawn({"xmllint", "--noout", file}, {}, &error)) {
        EXPECT_EQ(lint->Wait(), 0);
    }
    Rowset r;
    ASSERT_TRUE(ReadRowsetFile(file, r));
    ASSERT_EQ(r.rows.size(), 1000u);
    int g = r.columnIndex("GroupName");
    ASSERT_GE(g, 0);
    // Rows follow insertion order, so row 2 is i = 2 (Work) and row 3 is i = 3.
    EXPECT_EQ(r.rows[0][static_cast<size_t>(r.columnIndex("DisplayAs"))], "Contact 1000");
    EXPECT_EQ(r.rows[2][static_cast<size_t>(g)], "Work");
    EXPECT_EQ(r.rows[3][static_cast<size_t>(g)], "Golf \"club\" 100%");

    Recorder rec2;
    // Importing the file into the other account must recreate the groups there by caption.
    JobProgress end2 = run(job(JobKind::ImportFile, kOther, file), rec2);
    EXPECT_EQ(end2.result, JobResult::Finished) << end2.error;
    EXPECT_EQ(end2.succeeded, 1000);
    auto imported = contacts(kOther);
    ASSERT_EQ(imported.size(), 1000u);
    // The imported contact belongs to the importing account and not to the one named in the file,
    // while the EntryID carries over unchanged.
    EXPECT_EQ(imported[3]->OwnerNuv, kOther);
    EXPECT_EQ(groupOf(*imported[3], kOther), "Golf \"club\" 100%");
    EXPECT_EQ(groupOf(*imported[1], kOther), "Friends");
    EXPECT_EQ(imported[0]->EntryID, contacts()[0]->EntryID);
    // Same file again: same EntryIDs, so updated, not doubled.
    Recorder rec3;
    // The second import still counts 1000 successes, but they update the contacts matched by
    // EntryID.
    EXPECT_EQ(run(job(JobKind::ImportFile, kOther, file), rec3).succeeded, 1000);
    EXPECT_EQ(contacts(kOther).size(), 1000u);
}

// With nothing to export the job sends Begin with total 0 and then End, and still writes a
// readable file with no rows.
TEST_F(ContactIoFixture, EmptyAddressBookFinishesAtOnceWithTotalZero) {
    Recorder rec;
    JobProgress end = run(job(JobKind::ExportFile, kOwner, dir_ + "/none.xml"), rec);
    EXPECT_EQ(end.result, JobResult::Finished);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0].total, 0);
    Rowset r;
    ASSERT_TRUE(ReadRowsetFile(dir_ + "/none.xml", r));
    EXPECT_TRUE(r.rows.empty());
}

// Three failing targets: a path under a regular file, a path under a missing folder, and a
// read-only folder. The last is added only when not running as root, since root ignores the
// permission bits. Each export must fail with a message and leave no file.
TEST_F(ContactIoFixture, UnwritableTargetsEndAsReportedFailures) {
    addContact("Anna");
    std::ofstream(dir_ + "/plain") << "x";
    std::vector<std::string> targets = {dir_ + "/plain/out.xml", dir_ + "/missing/out.xml"};
    if (::geteuid() != 0) {
        fs::create_directories(dir_ + "/ro");
        ::chmod((dir_ + "/ro").c_str(), 0555);
        targets.push_back(dir_ + "/ro/out.xml");
    }
    for (const auto& target : targets) {
        Recorder rec;
        JobProgress end = run(job(JobKind::ExportFile, kOwner, target), rec);
        EXPECT_EQ(end.result, JobResult::Failed) << target;
        EXPECT_FALSE(end.error.empty());
        EXPECT_FALSE(fs::exists(target));
    }
}

// The first four columns come in a fixed order, UserID, DisplayAs, GroupName and EntryID, followed
// by the other contact columns except Remark. The row lambda fills indexes 0, 1 and 3, so
// GroupName and every later column stay null.
TEST_F(ContactIoFixture, FileRowsShortEntryIdsBadNumbersAndMissingColumns) {
    Rowset r;
    r.columns = {{"UserID"}, {"DisplayAs"}, {"GroupName"}, {"EntryID"}};
    for (const auto& c : ContactFileColumns())
        if (r.columnIndex(c.name) < 0 && c.name != "Remark") r.columns.push_back(c);
    auto row = [&](std::string user, std::string name, std::string entry) {
        std::vector<std::optional<std::string>> v(r.columns.size());
        v[0] = user;
        v[1] = name;
        v[3] = entry;
        r.rows.push_back(v);
    };
    // Two rows share the short EntryID "abc". The third carries a non-numeric UserID and an empty
    // EntryID.
    row("12", "Short", "abc");
    row("12", "Short", "abc");
    row("x1", "BadNumber", "");
    std::string file = dir_ + "/rows.xml";
    ASSERT_TRUE(WriteRowsetFile(file, r));
    Recorder rec;
    JobProgress end = run(job(JobKind::ImportFile, kOwner, file), rec);
    // No Remark column: every row fails, the job still finishes.
    EXPECT_EQ(end.result, JobResult::Finished);
    // Without a Remark column all three rows are refused, yet the job ends as Finished and not as
    // Failed.
    EXPECT_EQ(end.failed, 3);

    // Remark is appended as the last column, with "note" in every row.
    r.columns.push_back({"Remark"});
    for (auto& v : r.rows) v.emplace_back("note");
    ASSERT_TRUE(WriteRowsetFile(file, r));
    Recorder rec2;
    end = run(job(JobKind::ImportFile, kOwner, file), rec2);
    EXPECT_EQ(end.succeeded, 2);
    EXPECT_EQ(end.failed, 1);
    auto list = contacts();
    // The two contacts taken have distinct 48-character ids instead of the shared short id, so the
    // duplicate "abc" did not merge them. A contact with a null GroupName lands in group 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0]->EntryID, list[1]->EntryID);
    EXPECT_EQ(list[0]->EntryID.size(), 48u);
    EXPECT_EQ(list[0]->ContactGroup, 1);

    // Texts longer than their columns are cut and counted; an overlong id is refused.
    Rowset longRows;
    longRows.columns = ContactFileColumns();
    auto longRow = [&](const std::string& postCode, const std::string& entryId) {
        std::vector<std::optional<std::string>> v(longRows.columns.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = "";
        v[static_cast<size_t>(longRows.columnIndex("DisplayAs"))] = "Long " + postCode.substr(0, 3);
        v[static_cast<size_t>(longRows.columnIndex("PostCode"))] = postCode;
        v[static_cast<size_t>(longRows.columnIndex("EntryID"))] = entryId;
        longRows.rows.push_back(v);
    };
    // A 40-digit postcode must be cut to 16 characters and counted as shortened, while a
    // 300-character EntryID refuses its row.
    longRow(std::string(40, '7'), "");
    longRow("123", std::string(300, 'E'));
    ASSERT_TRUE(WriteRowsetFile(file, longRows));
    Recorder rec4;
    end = run(job(JobKind::ImportFile, kOwner, file), rec4);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_EQ(end.failed, 1);
    EXPECT_EQ(end.shortened, 1);
    // Refused rows are listed before those taken in part.
    ASSERT_EQ(end.notes.size(), 2u);
    // Notes name rows from 1, and the refused row 2 is listed before row 1, which was taken with
    // its postcode cut.
    EXPECT_EQ(end.notes[1].item, "row 1");
    EXPECT_FALSE(end.notes[1].refused);
    EXPECT_EQ(end.notes[0].item, "row 2");
    EXPECT_NE(end.notes[0].text.find("EntryID"), std::string::npos);
    bool cut = false;
    for (const auto& c : contacts()) cut = cut || c->PostCode == std::u16string(16, u'7');
    EXPECT_TRUE(cut);

    // A file that is not a recordset fails before any Begin, so the End notice is the only event
    // recorded.
    std::ofstream(dir_ + "/junk.xml") << "<html/>";
    Recorder rec3;
    end = run(job(JobKind::ImportFile, kOwner, dir_ + "/junk.xml"), rec3);
    EXPECT_EQ(end.result, JobResult::Failed);
    EXPECT_EQ(rec3.events.size(), 1u);  // no begin: only the end
}

// Folder contents: a has a UID and a category, b has no UID, c is a calendar and must fail, and
// notes.txt is not a .vcf file and is left out of the total of 3.
TEST_F(ContactIoFixture, VCardFolderImportedTwiceUpdatesAndCategoriesMakeGroups) {
    std::string folder = dir_ + "/vcards";
    fs::create_directories(folder);
    ContactItem a;
    a.EntryID = "card-a";
    a.FileAs = u"Anna";
    a.Categories = u"Friends";
    a.MobileTelephoneNumber = u"111";
    ContactItem b;
    b.FileAs = u"Bob";  // no UID: an id of its own, never the file's name
    std::ofstream(folder + "/a.vcf") << ContactItemToVCard(a);
    std::ofstream(folder + "/b.vcf") << ContactItemToVCard(b);
    std::ofstream(folder + "/c.vcf") << "BEGIN:VCALENDAR\nEND:VCALENDAR\n";
    std::ofstream(folder + "/notes.txt") << "ignored";

    std::string bobId;
    for (int round = 0; round < 2; ++round) {
        auto j = job(JobKind::ImportFolder);
        j.openFolder = VCardFolderOpener(folder);
        Recorder rec;
        JobProgress end = run(j, rec);
        EXPECT_EQ(end.result, JobResult::Finished);
        EXPECT_EQ(end.total, 3);
        EXPECT_EQ(end.succeeded, 2);
        EXPECT_EQ(end.failed, 1);
        auto list = contacts();
        ASSERT_EQ(list.size(), 2u) << "round " << round;
        EXPECT_EQ(list[0]->EntryID, "card-a");
        EXPECT_EQ(groupOf(*list[0]), "Friends");
        // Bob's id from round 0 must match the one in round 1, so the second import updates the
        // card's contact instead of adding another. Its length is 48, and having no category puts
        // it in group 1.
        if (round == 0) bobId = list[1]->EntryID;
        EXPECT_EQ(list[1]->EntryID, bobId);
        EXPECT_EQ(bobId.size(), 48u);
        EXPECT_EQ(list[1]->ContactGroup, 1);
    }

    auto j = job(JobKind::ImportFolder);
    // A missing folder fails the whole job, and the error names the folder.
    j.openFolder = VCardFolderOpener(dir_ + "/no-such-folder");
    Recorder rec;
    JobProgress end = run(j, rec);
    EXPECT_EQ(end.result, JobResult::Failed);
    EXPECT_NE(end.error.find("no-such-folder"), std::string::npos);
}

// The memory folder starts with two items, a contact "X" and a second item added by AddOtherItem,
// so a count of 4 after export means Anna and Bob were added once.
TEST_F(ContactIoFixture, ExportToTheFolderStoresNewEntryIdsSoASecondExportUpdates) {
    addContact("Anna");
    addContact("Bob");
    auto folder = std::make_shared<TMemoryContactFolder>();
    ContactItem other;
    other.FileAs = u"Someone else";
    other.EntryID = "X";
    folder->AddItem(other);
    folder->AddOtherItem();
    // The job takes ownership of the folder it opens, so the opener returns a new wrapper each
    // time. The wrapper forwards to the shared TMemoryContactFolder, so items and save counts
    // persist across rounds and the test can inspect them.
    auto opener = [folder](bool, std::string*) -> std::unique_ptr<IContactFolder> {
        struct Shared : IContactFolder {
            std::shared_ptr<TMemoryContactFolder> f;
            int Count() override { return f->Count(); }
            std::optional<ContactItem> Item(int i) override { return f->Item(i); }
            int Add() override { return f->Add(); }
            bool Save(int i, ContactItem& item, std::string* e) override {
                return f->Save(i, item, e);
            }
        };
        auto s = std::make_unique<Shared>();
        s->f = folder;
        return s;
    };
    for (int round = 0; round < 2; ++round) {
        auto j = job(JobKind::ExportFolder);
        j.openFolder = opener;
        Recorder rec;
        JobProgress end = run(j, rec);
        EXPECT_EQ(end.result, JobResult::Finished);
        EXPECT_EQ(end.succeeded, 2);
        // The second round leaves the count at 4: the ids stored after the first round match the
        // existing items, so nothing new is added.
        EXPECT_EQ(folder->Count(), 4) << "round " << round;
    }
    auto list = contacts();
    // Anna's contact now has the EntryID of the folder item it was written to.
    EXPECT_EQ(list[0]->EntryID, folder->Items()[2]->EntryID);
    EXPECT_EQ(folder->Items()[2]->FileAs, u"Anna");
    EXPECT_EQ(folder->Items()[3]->MobileTelephoneNumber, u"555Bob");
    // The second export found nothing changed and saved nothing.
    EXPECT_EQ(folder->saves, 2);

    // The vCard folder is made for an export and read back by an import elsewhere.
    auto j = job(JobKind::ExportFolder);
    // The nested vCard folder does not exist yet; the export creates it, and the import into the
    // other account reads it back with the same ids.
    j.openFolder = VCardFolderOpener(dir_ + "/made/vcards");
    Recorder rec;
    EXPECT_EQ(run(j, rec).succeeded, 2);
    auto k = job(JobKind::ImportFolder, kOther);
    k.openFolder = VCardFolderOpener(dir_ + "/made/vcards");
    Recorder rec2;
    EXPECT_EQ(run(k, rec2).succeeded, 2);
    EXPECT_EQ(contacts(kOther).size(), 2u);
    EXPECT_EQ(contacts(kOther)[0]->EntryID, contacts()[0]->EntryID);
}

// The mutex is locked before the worker exists, and the callback takes it before reading self. The
// worker therefore cannot call Cancel until the test has stored the worker's address and unlocked.
// Cancel is called from within the callback at the tenth Progress, so at least 10 contacts are
// done but not all 300.
TEST_F(ContactIoFixture, CancelStopsTheJobAndTheWorkerIsJoined) {
    {
        appdb::Transaction t(db());
        for (int i = 0; i < 300; ++i) addContact("C" + std::to_string(i));
        t.commit();
    }
    std::string folder = dir_ + "/cancel";
    auto j = job(JobKind::ExportFolder);
    j.openFolder = VCardFolderOpener(folder);
    Recorder rec;
    std::atomic<TWorkerThread*> self{nullptr};
    std::mutex started;
    started.lock();
    auto notify = [&](const JobProgress& p) {
        if (p.event == JobProgress::Event::Progress && p.succeeded == 10) {
            std::lock_guard<std::mutex> wait(started);
            self.load()->Cancel();
        }
        rec(p);
    };
    TWorkerThread worker(std::move(j), notify);
    self = &worker;
    started.unlock();
    JobProgress end = rec.waitEnd();
    worker.Join();
    EXPECT_EQ(end.result, JobResult::Cancelled);
    EXPECT_LT(end.succeeded, 300);
    EXPECT_GE(end.succeeded, 10);

    // A worker destroyed while running cancels and joins.
    auto k = job(JobKind::ExportFolder);
    k.openFolder = VCardFolderOpener(dir_ + "/gone");
    Recorder rec2;
    { TWorkerThread gone(std::move(k), std::ref(rec2)); }
    EXPECT_EQ(rec2.events.back().event, JobProgress::Event::End);
}

// The database path lies under a folder that does not exist, so opening fails and the job ends as
// Failed with a message.
TEST_F(ContactIoFixture, UnopenableDatabaseIsAFailure) {
    auto j = job(JobKind::ExportFile, kOwner, dir_ + "/x.xml");
    j.openDatabase = SameDatabase(dir_ + "/nothing/User.dat", std::string(64, '0'));
    Recorder rec;
    JobProgress end = run(j, rec);
    EXPECT_EQ(end.result, JobResult::Failed);
    EXPECT_FALSE(end.error.empty());
}

}  // namespace
}  // namespace ombrix::contact_io_test
