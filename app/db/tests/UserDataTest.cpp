/*
 * Integration tests for TUserData, which opens, creates and upgrades an encrypted database per
 * account under a home folder, keyed from a file in a config folder. The fixture points Settings
 * at a temporary home and config folder. It supplies the schema template, captions holding quotes
 * and wildcards, and a log that collects lines, while a FakeClient records friend-data uploads and
 * syncs. Tests open an account, then change the file, key or folders behind its back through
 * rawOpen and direct writes. They check that a refused open leaves file, key and backups untouched
 * and that OpenProblem names the file, what is wrong and what to do.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <zip.h>
#include "TestSupport.h"
#include "appdb/DbKey.h"
#include "appdb/Paths.h"
#include "appdb/Template.h"
#include "appdb/UserData.h"
#include "platform/resources.h"

using namespace appdb;
using testsupport::TempDir;

namespace {

// Stands in for the friend-data server: it keeps what it is given, counts uploads and syncs, and
// returns uploadResult from each upload so a test can choose whether the upload counts as taken.
struct FakeClient : FriendDataClient {
    Database* db = nullptr;
    int32_t number = 0;
    std::string key;
    int uploads = 0, syncs = 0, uploadResult = 0;
    dsproto::Table lastGroups, lastList;

    void SetConnection(Database* d) override { db = d; }
    int32_t Number() const override { return number; }
    const std::string& Key() const override { return key; }
    void SetAccount(int32_t n, const std::string& k) override {
        number = n;
        key = k;
    }
    int UploadFriendData(const dsproto::Table& g, const dsproto::Table& l) override {
        ++uploads;
        lastGroups = g;
        lastList = l;
        return uploadResult;
    }
    int SyncFriendData() override {
        ++syncs;
        return 0;
    }
    void ClearUpdated() override {}
};

class UserDataTest : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<std::string> logLines;
    // Points at the FakeClient of the TUserData made last by make(), which takes ownership of it.
    FakeClient* client = nullptr;
    std::unique_ptr<TUserData> data;
    const std::string key = "0123456789abcdef0123456789abcdef";

    void SetUp() override { data = make(); }

    std::unique_ptr<TUserData> make(const char* vfs = nullptr) {
        TUserData::Settings s;
        s.homeFolder = dir.path() + "/home";
        s.configDir = dir.path() + "/cfg";
        s.templateScript = [] { return std::optional<std::string>(testsupport::templateScript()); };
        // Captions carry quotes, % and _ so the stored group names show the text was bound, not
        // spliced into SQL.
        s.text = [](int id) { return "Group \"" + std::to_string(id) + "\" 100%_'"; };
        s.log = [this](uint8_t, const std::string& l) { logLines.push_back(l); };
        // A short busy wait makes the locked-file test fail quickly.
        s.busyTimeoutMs = 50;
        // nullptr means the default VFS; the read-error test passes the faulty one.
        s.vfs = vfs;
        auto c = std::make_unique<FakeClient>();
        client = c.get();
        return std::make_unique<TUserData>(std::move(s), std::move(c));
    }

    bool logged(const std::string& part) const {
        for (const auto& l : logLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::string file(int32_t n = 1001) const { return data->DatabaseFile(n); }

    // Opens the account's file directly with the config folder's key and create = false, so a
    // missing file throws instead of being made.
    Database rawOpen(int32_t n = 1001) {
        Database::Options o;
        o.keyHex = loadOrCreateDatabaseKey(dir.path() + "/cfg");
        o.create = false;
        return Database(file(n), o);
    }

    // The CREATE statements in name order; the same text before and after an open shows the open
    // changed no schema.
    std::string schema(Database& db) {
        std::string out;
        Statement s(db, "select sql from sqlite_master order by name");
        while (s.step()) out += s.getText(0) + "\n";
        return out;
    }

    std::string columnType(Database& db, const std::string& table, const std::string& column) {
        Statement s(db, "pragma table_info(" + table + ")");
        while (s.step())
            if (s.getText(1) == column) return s.getText(2);
        return "";
    }

    // Files in the account folder whose names contain ".bak"; refused opens must leave none.
    std::vector<std::string> backups(int32_t n = 1001) {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(userDataDir(dir.path() + "/home", n)))
            if (e.path().filename().string().find(".bak") != std::string::npos)
                out.push_back(e.path().string());
        return out;
    }
};

}  // namespace

TEST_F(UserDataTest, NewUserFileIsMadePrivateAndUpgradedToCurrent) {
    // create = true on a missing file builds it from the template and upgrades it to 2.0 in the
    // same open.
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    EXPECT_EQ(data->SchemaVersion(), "2.0");
    Database& db = data->Connection();
    for (const char* t :
         {"Users", "AppParam", "Contacts", "ContactGroup", "FriendGroup", "BindNumbers",
          "dictCountry", "dictProvince", "dictCity", "defConstTranslate", "TransferNumber",
          "nuvFriendList", "nuvFriends", "nuvUserTableVer", "MyInfo"})
        EXPECT_TRUE(db.tableExists(t)) << t;
    EXPECT_EQ(columnType(db, "Contacts", "EntryID"), "varchar(255)");
    EXPECT_EQ(columnType(db, "nuvFriends", "Age"), "int");
    for (const char* c : {"COUNTRY_REGION", "STATE_PROVINCE", "CITY", "Occupation"})
        EXPECT_EQ(columnType(db, "nuvFriends", c), "varchar(40)") << c;
    EXPECT_EQ(columnType(db, "MyInfo", "BaseInfoStyle"), "byte");
    data->CloseDatabase();

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Walks from the account folder up to, but not including, the temporary folder; every folder
    // the open made must be owner-only.
    for (std::string p = userDataDir(dir.path() + "/home", 1001); p != dir.path();
         p = std::filesystem::path(p).parent_path().string()) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    EXPECT_EQ(file(), dir.path() + "/home/.tarv1511/ombrix/1001/User.dat");
}

TEST_F(UserDataTest, CommandLineToolNeedsTheRightKey) {
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    data->CloseDatabase();
    // The file opens with the config folder's key itself, not with the account key passed to
    // OpenUserDatabase.
    const std::string right = loadOrCreateDatabaseKey(dir.path() + "/cfg");
    std::string wrong = right;
    // Changing the first hex digit gives a key that differs in one character.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    auto run = [&](const std::string& k) {
        std::string out;
        std::string script;
        if (!k.empty()) script = "PRAGMA key = \"x'" + k + "'\";\n";
        script += "select ParamValue from AppParam where ParamName='DataVer';\n";
        int rc = testsupport::runProgram({"sqlcipher", "-batch", file()}, script, out);
        return std::make_pair(rc, out);
    };
    auto ok = run(right);
    EXPECT_NE(ok.second.find("2.0"), std::string::npos) << ok.second;
    for (const std::string& k : {wrong, std::string()}) {
        auto bad = run(k);
        EXPECT_EQ(bad.second.find("2.0"), std::string::npos) << bad.second;
        // Both the wrong key and no key must end in the not-a-database error, with no version text
        // read out.
        EXPECT_NE(bad.second.find("not a database"), std::string::npos) << bad.second;
    }
}

TEST_F(UserDataTest, UpgradeFromOldVersionCopiesOwnersFriendsAndMarksUpload) {
    // Writes the template's file without upgrading it, so it stays at version 1.2 and can be
    // seeded.
    data->CreateDatabaseFile(1001);
    {
        Database db = rawOpen();
        EXPECT_EQ(queryTable(db, "select ParamValue from AppParam where ParamName='DataVer'")
                      .rows[0][0]
                      .asText(),
                  "1.2");
        // Three contacts: a friend of account 1001, a non-friend of 1001, and a friend owned by
        // another account; only the first belongs in nuvFriendList.
        db.exec(
            "insert into Contacts (UserID, IsFriend, FriendGroup, DisplayAs, OwnerNuv) values "
            "(2001, 1, 2, 'A', 1001), (2002, 0, 1, 'B', 1001), (2003, 1, 3, 'C', 9999)");
    }
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, false, false));
    Database& db = data->Connection();
    EXPECT_EQ(data->SchemaVersion(), "2.0");
    auto list = queryTable(db, "select OwnerNuv, UserID, GroupID from nuvFriendList");
    ASSERT_EQ(list.rows.size(), 1u);
    // OwnerNuv and UserID carry over, and GroupID takes the contact's FriendGroup.
    EXPECT_EQ(list.rows[0], (std::vector<dsproto::Value>{1001, 2001, 2}));
    auto need = queryTable(db, "select ParamValue from AppParam where ParamName='NeedUpload'");
    ASSERT_EQ(need.rows.size(), 1u);
    // Copied friends are marked for upload to the server.
    EXPECT_EQ(need.rows[0][0].asText(), "1");
    // The rebuilt contacts table kept its rows, ids and numbering.
    auto contacts = queryTable(db, "select ContactID, DisplayAs from Contacts order by ContactID");
    ASSERT_EQ(contacts.rows.size(), 3u);
    EXPECT_EQ(contacts.rows[2][1].asText(), "C");
    db.exec("insert into Contacts (DisplayAs, EntryID) values ('D', 'x')");
    // The next id follows the highest kept one, so the rebuild did not restart the numbering.
    EXPECT_EQ(db.lastInsertRowId(), contacts.rows[2][0].asInt() + 1);
}

TEST_F(UserDataTest, CurrentOrUnversionedFileIsLeftAsItIs) {
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    std::string before = schema(data->Connection());
    data->CloseDatabase();
    // Reopening a file already at 2.0 runs no upgrade step.
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, false, false));
    EXPECT_EQ(schema(data->Connection()), before);
    data->CloseDatabase();

    data->CreateDatabaseFile(1002);
    {
        Database db = rawOpen(1002);
        // With no DataVer row the version is unknown, so no step runs and SchemaVersion reports an
        // empty string.
        db.exec("delete from AppParam");
        before = schema(db);
    }
    ASSERT_TRUE(data->OpenUserDatabase(1002, key, false, false));
    EXPECT_EQ(schema(data->Connection()), before);
    EXPECT_EQ(data->SchemaVersion(), "");
}

TEST_F(UserDataTest, FailedStepLeavesLastVersionAndCompletesOnNextOpen) {
    data->CreateDatabaseFile(1001);
    {
        Database db = rawOpen();
        // Seeds a file that claims version 1.5 and already has that version's column and table.
        db.exec("ALTER TABLE contacts add EntryID varchar(255)");
        db.exec("create table BindNumbers (TelNumber varchar(32))");
        db.exec("update AppParam set ParamValue='1.5' where ParamName='DataVer'");
        // Something in the way of the step that creates the friend tables.
        db.exec("create table nuvFriends (Blocker int)");
    }
    // The step to 2.0 fails on the table in its way, and the open is refused rather than going on
    // with a half-upgraded file.
    EXPECT_FALSE(data->OpenUserDatabase(1001, key, false, false));
    // The user is told which file and why, not only the log.
    const std::string& problem = data->OpenProblem();
    EXPECT_NE(problem.find(file() + " could not be made or brought up to date"), std::string::npos)
        << problem;
    EXPECT_NE(problem.find("nuvFriends"), std::string::npos) << problem;
    EXPECT_FALSE(data->Connection().isOpen()) << "a store refused is not used";
    data->CloseDatabase();
    {
        Database db = rawOpen();
        // DataVer stays at the last completed version, 1.5, because the failed step is undone as a
        // whole.
        EXPECT_EQ(queryTable(db, "select ParamValue from AppParam where ParamName='DataVer'")
                      .rows[0][0]
                      .asText(),
                  "1.5");
        // Nothing of the failed step stays behind.
        EXPECT_FALSE(db.tableExists("dictCountry"));
        db.exec("drop table nuvFriends");
    }
    // With the blocker gone the same open resumes from 1.5 and finishes the remaining steps.
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, false, false));
    EXPECT_EQ(data->SchemaVersion(), "2.0");
    EXPECT_TRUE(data->Connection().tableExists("dictCountry"));
}

TEST_F(UserDataTest, FileTheKeyDoesNotOpenFailsAndIsLeftAlone) {
    const std::string keyFile = dir.path() + "/cfg/userdb.key";
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    data->Connection().exec("insert into AppParam values ('Kept', 'yes')");
    data->CloseDatabase();
    const std::string stored = testsupport::readFile(file());
    const std::string storedKey = testsupport::readFile(keyFile);
    // The damaged-pages case flips bytes at 2*4096+1000, that is 9192, so the file must be larger
    // than three 4096-byte pages (12288 bytes) for them to land inside it.
    ASSERT_GT(stored.size(), 3u * 4096);

    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string configDir;
        // What the window's text must say besides the database file.
        std::vector<std::string> told;
    } cases[] = {
        {"not a database",
         [&] { testsupport::writeFile(file(), std::string(8192, 'j')); },
         dir.path() + "/cfg",
         {keyFile}},
        {"key of another configuration",
         [&] { loadOrCreateDatabaseKey(dir.path() + "/other"); },
         dir.path() + "/other",
         {dir.path() + "/other/userdb.key"}},
        // The disk damaged two bytes of a page the first look at the file does not read.
        {"damaged pages",
         [&] {
             // Copies the good file and flips two adjacent bytes in its third page.
             std::string bytes = stored;
             bytes[2 * 4096 + 1000] ^= 0x5a;
             bytes[2 * 4096 + 1001] ^= 0x24;
             testsupport::writeFile(file(), bytes);
         },
         dir.path() + "/cfg",
         {"is damaged", "backup"}},
        {"key file garbled",
         [&] { testsupport::writeFile(keyFile, "not a key at all\n"); },
         dir.path() + "/cfg",
         {keyFile, "is damaged", "backup"}},
        {"key file cut",
         [&] { testsupport::writeFile(keyFile, storedKey.substr(0, 40)); },
         dir.path() + "/cfg",
         {keyFile, "is damaged"}},
        {"key file others may read",
         [&] { ::chmod(keyFile.c_str(), 0644); },
         dir.path() + "/cfg",
         {keyFile, "other users", "chmod 600"}},
        {"key file missing",
         [&] { std::filesystem::rename(keyFile, keyFile + ".away"); },
         dir.path() + "/cfg",
         {keyFile, "is missing"}},
    };
    // Cases run in order, and each restores file and key at the end; the missing-key case comes
    // last because its key file is not put back until after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const std::string before = testsupport::readFile(file());
        const std::string keyBefore =
            std::filesystem::exists(keyFile) ? testsupport::readFile(keyFile) : "";
        logLines.clear();
        TUserData::Settings s;
        s.homeFolder = dir.path() + "/home";
        s.configDir = c.configDir;
        s.templateScript = [] { return std::optional<std::string>(testsupport::templateScript()); };
        s.log = [this](uint8_t, const std::string& l) { logLines.push_back(l); };
        // A fresh TUserData with no client and create = true: even when allowed to create, it must
        // not replace a file it cannot open.
        TUserData other(std::move(s), nullptr);
        EXPECT_FALSE(other.OpenUserDatabase(1001, key, true, false));
        EXPECT_EQ(testsupport::readFile(file()), before);
        if (std::filesystem::exists(keyFile)) {
            EXPECT_EQ(testsupport::readFile(keyFile), keyBefore);
        }
        // No backup copy is made either.
        EXPECT_TRUE(backups().empty());
        EXPECT_TRUE(logged(file())) << "the error names the database";
        // The user is told in words: which file, what is wrong, what to do.
        const std::string& problem = other.OpenProblem();
        EXPECT_NE(problem.find(file()), std::string::npos) << problem;
        EXPECT_NE(problem.find("kept as it is"), std::string::npos) << problem;
        for (const auto& part : c.told) EXPECT_NE(problem.find(part), std::string::npos) << problem;
        // Restores the good file, the key and its owner-only mode for the next case; the key steps
        // are skipped while the key file is away.
        testsupport::writeFile(file(), stored);
        if (std::filesystem::exists(keyFile)) {
            testsupport::writeFile(keyFile, storedKey);
            ::chmod(keyFile.c_str(), 0600);
        }
    }
    // The key file was not remade behind the user's back; with it back the data opens.
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    // With the original key back, a new TUserData opens the untouched file and finds the row
    // written before the cases.
    std::filesystem::rename(keyFile + ".away", keyFile);
    auto again = make();
    ASSERT_TRUE(again->OpenUserDatabase(1001, key, false, false));
    Statement kept(again->Connection(), "select ParamValue from AppParam where ParamName='Kept'");
    ASSERT_TRUE(kept.step());
    EXPECT_EQ(kept.getText(0), "yes");
}

// A worker's own connection (an import, say) is opened the start's checked way: refused
// with the start's words while the start's open is refused, and refused when the disk
// damaged a page since the start.
TEST_F(UserDataTest, WorkerConnectionsAreOpenedTheStartsCheckedWay) {
    std::string told;
    // The factory refuses while nothing is open and says why through the string pointer.
    EXPECT_EQ(data->WorkerConnections()(&told), nullptr);  // nothing open yet
    EXPECT_FALSE(told.empty());

    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    // The caller owns the returned connection; reset() closes it before the file is damaged below.
    auto worker = data->WorkerConnections()(&told);
    ASSERT_NE(worker, nullptr) << told;
    worker->exec("insert into AppParam values ('Worker', 'yes')");
    worker.reset();

    std::string bytes = testsupport::readFile(file());
    // Damages two pages: the third and the last.
    bytes[2 * 4096 + 1000] ^= 0x5a;
    bytes[bytes.size() - 4096 + 1000] ^= 0x24;
    testsupport::writeFile(file(), bytes);
    told.clear();
    EXPECT_EQ(data->WorkerConnections()(&told), nullptr);
    EXPECT_NE(told.find(file()), std::string::npos) << told;
    EXPECT_NE(told.find("kept as it is"), std::string::npos) << told;
    // Compared with == so a failure does not print two whole files.
    EXPECT_TRUE(testsupport::readFile(file()) == bytes) << "User.dat was written to";
    data->CloseDatabase();

    // Refused at the start: every worker is refused with the same words, and no key is made.
    const std::string keyFile = dir.path() + "/cfg/userdb.key";
    std::filesystem::rename(keyFile, keyFile + ".away");
    auto restarted = make();
    // The missing key refuses the start, and a worker asked afterwards gets exactly the start's
    // text.
    EXPECT_FALSE(restarted->OpenUserDatabase(1001, key, true, false));
    ASSERT_FALSE(restarted->OpenProblem().empty());
    told.clear();
    EXPECT_EQ(restarted->WorkerConnections()(&told), nullptr);
    EXPECT_EQ(told, restarted->OpenProblem());
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    // Nor does another number's first login make one beside this file.
    EXPECT_FALSE(restarted->OpenUserDatabase(1002, key, true, false));
    EXPECT_NE(restarted->OpenProblem().find("is missing"), std::string::npos)
        << restarted->OpenProblem();
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    EXPECT_FALSE(std::filesystem::exists(file(1002)));
    EXPECT_TRUE(testsupport::readFile(file()) == bytes) << "User.dat was written to";
}

// A folder where the key file belongs: no permission change mends that, so the
// user is not told to change permissions.
TEST_F(UserDataTest, KeyFileThatIsAFolderIsSaidSoWithoutPermissionAdvice) {
    const std::string keyFile = dir.path() + "/cfg/userdb.key";
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    data->CloseDatabase();
    const std::string stored = testsupport::readFile(file());
    std::filesystem::rename(keyFile, keyFile + ".away");
    // A folder stands where the key file belongs.
    std::filesystem::create_directory(keyFile);
    auto other = make();
    EXPECT_FALSE(other->OpenUserDatabase(1001, key, true, false));
    const std::string& problem = other->OpenProblem();
    EXPECT_NE(problem.find(keyFile + " is a folder"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("chmod"), std::string::npos) << problem;
    EXPECT_EQ(testsupport::readFile(file()), stored);
}

// A home where nothing can be made (read-only, another user's; here a file in the
// way of the folder, which even root cannot write through): the user is told
// which folder and why, not just that something failed.
TEST_F(UserDataTest, AHomeWhereNothingCanBeMadeIsNamedWithTheReason) {
    // A plain file where the home folder should be makes folder creation fail with the system's
    // not-a-directory error, whose text the problem must carry.
    testsupport::writeFile(dir.path() + "/home", "not a folder");
    EXPECT_FALSE(data->OpenUserDatabase(1001, key, true, true));
    const std::string& problem = data->OpenProblem();
    EXPECT_NE(problem.find(dir.path() + "/home"), std::string::npos) << problem;
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
}

TEST_F(UserDataTest, EmptyFileIsReplacedByANewDatabase) {
    std::filesystem::create_directories(userDataDir(dir.path() + "/home", 1001));
    testsupport::writeFile(file(), "");
    // Without create, a zero-byte file is not accepted.
    EXPECT_FALSE(data->OpenUserDatabase(1001, key, false, false));
    // With create it is replaced by a fresh database, and no backup of the empty file is kept.
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    EXPECT_EQ(data->SchemaVersion(), "2.0");
    EXPECT_TRUE(backups().empty());
}

TEST_F(UserDataTest, BusyFileFailsAndIsLeftAlone) {
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    data->CloseDatabase();
    Database holder = rawOpen();
    // An exclusive transaction with an uncommitted insert keeps the file locked against other
    // connections.
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("insert into AppParam values ('Held', 'x')");
    const std::string before = testsupport::readFile(file());
    // Past the 50 ms busy timeout the open fails before any login sync.
    EXPECT_FALSE(data->OpenUserDatabase(1001, key, true, true));
    EXPECT_EQ(testsupport::readFile(file()), before);
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(client->syncs, 0);
    holder.exec("ROLLBACK");
    EXPECT_TRUE(data->OpenUserDatabase(1001, key, false, false));
}

TEST_F(UserDataTest, ReadErrorFailsAndIsLeftAlone) {
    const char* vfs = testsupport::faultyVfs();
    ASSERT_NE(vfs, nullptr);
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    data->CloseDatabase();
    const std::string before = testsupport::readFile(file());
    // A second TUserData on the faulty VFS; make() also points client at its FakeClient.
    auto faulty = make(vfs);
    testsupport::failReads = true;
    // Every page read fails during this open, which must then fail without writing or backing up
    // the file.
    bool opened = faulty->OpenUserDatabase(1001, key, true, false);
    testsupport::failReads = false;
    EXPECT_FALSE(opened);
    EXPECT_EQ(testsupport::readFile(file()), before);
    EXPECT_TRUE(backups().empty());
    // With reads working again, the same object opens the file.
    EXPECT_TRUE(faulty->OpenUserDatabase(1001, key, false, false));
}

TEST_F(UserDataTest, MissingFileWithoutCreateFailsQuietly) {
    EXPECT_FALSE(data->OpenUserDatabase(1001, key, false, true));
    // Without create nothing is made, not even the account folder, and nothing is logged.
    EXPECT_FALSE(std::filesystem::exists(userDataDir(dir.path() + "/home", 1001)));
    EXPECT_TRUE(logLines.empty());
}

TEST_F(UserDataTest, MissingTemplateMakesTheOpenFail) {
    TUserData::Settings s;
    s.homeFolder = dir.path() + "/home";
    s.configDir = dir.path() + "/cfg";
    // Settings without templateScript give no way to build a new file, so an open with create
    // fails.
    TUserData noTemplate(std::move(s), nullptr);
    EXPECT_FALSE(noTemplate.OpenUserDatabase(1001, key, true, false));
}

TEST_F(UserDataTest, AccountRoundTripKeepsHostileTextAsData) {
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    TUserAccount a;
    // A fresh account loads with defaults: its number, the number as alias, and BaseInfoStyle 1.
    EXPECT_TRUE(data->LoadAccount(1001, a));
    EXPECT_EQ(a.Number, 1001);
    EXPECT_EQ(a.Alias, u"1001");
    EXPECT_EQ(a.BaseInfoStyle, 1);

    a.Alias = u"O'Brien \"the\" 100%_ \u00e9";
    a.Passwd = key;
    a.SavePasswd = true;
    a.BindNumbers.Add("5551000", true);
    a.BindNumbers.Add("'; delete from Users; --", false);
    a.SetPrimaryNumber("5551000");
    a.VMPasswd = "80796";
    ASSERT_TRUE(data->SaveAccount(a));
    ASSERT_TRUE(data->SaveAccount(a));  // the second save edits the same row

    Database& db = data->Connection();
    // A MyInfo row for the account; loading takes BaseInfoStyle and MyAlias from it.
    db.exec(
        "insert into MyInfo (UserID, Alias, BaseInfoStyle, RegisterTime, RegisterType, "
        "RegisterSource, UserStatus, GroupID) values (1001, 'me', 3, 0, 0, 0, 2, 0)");
    TUserAccount b;
    ASSERT_TRUE(data->LoadAccount(1001, b));
    EXPECT_EQ(b.Alias, a.Alias);
    EXPECT_EQ(b.Passwd, key);
    EXPECT_EQ(b.GetPrimaryNumber(), "5551000");
    ASSERT_EQ(b.BindNumbers.Count(), 2);
    EXPECT_EQ(b.BindNumbers.Items(1).Number, "'; delete from Users; --");
    EXPECT_FALSE(b.BindNumbers.Items(1).Enabled);
    EXPECT_EQ(b.BaseInfoStyle, 3);
    EXPECT_EQ(b.MyAlias, u"me");
    // Two saves left one Users row.
    EXPECT_EQ(queryTable(db, "select count(*) from Users").rows[0][0].asInt(), 1);
    EXPECT_EQ(queryTable(db, "select ParamValue from AppParam where ParamName='VMAutoLogin'")
                  .rows[0][0]
                  .asText(),
              b.VMAutoLogin ? "T" : "F");

    // Turning SavePasswd off drops the stored password on save but keeps the one in memory.
    a.SavePasswd = false;
    ASSERT_TRUE(data->SaveAccount(a));
    EXPECT_EQ(a.Passwd, key);  // kept in memory
    TUserAccount c;
    data->LoadAccount(1001, c);
    EXPECT_TRUE(c.Passwd.empty());
    EXPECT_FALSE(c.SavePasswd);
}

TEST_F(UserDataTest, SaveAccountReportsOnlyTheUsersRow) {
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    TUserAccount a;
    data->LoadAccount(1001, a);
    a.BindNumbers.Add("1", true);
    a.BindNumbers.Add("1", true);  // the table refuses the duplicate
    // The failed bound-number write is only logged; SaveAccount's result follows the Users row
    // alone.
    EXPECT_TRUE(data->SaveAccount(a));
    EXPECT_TRUE(logged("SaveBindNumbers fail, "));
    data->Connection().exec("drop table Users");
    // Without the Users table the row cannot be written, so SaveAccount returns false.
    EXPECT_FALSE(data->SaveAccount(a));
}

TEST_F(UserDataTest, LoginOpenMakesGroupsThenUploadsAndSyncsOncePerAccount) {
    // A login open of a new file makes the three default groups, gives the account to the client
    // and syncs once.
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, true));
    auto groups =
        queryTable(data->Connection(), "select GroupID, Caption from FriendGroup order by GroupID");
    ASSERT_EQ(groups.rows.size(), 3u);
    // Captions come from Settings::text, with the quotes and wildcards unchanged.
    EXPECT_EQ(groups.rows[0][1].asText(), "Group \"2301\" 100%_'");
    EXPECT_EQ(
        queryTable(data->Connection(), "select count(*) from ContactGroup").rows[0][0].asInt(), 3);
    EXPECT_EQ(client->number, 1001);
    EXPECT_EQ(client->syncs, 1);
    // The upgrade of a new file marks its (default) groups for upload, after they were made.
    EXPECT_EQ(client->uploads, 1);
    EXPECT_EQ(client->lastGroups.rows.size(), 3u);

    // A second login with the same number and key does not sync again.
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, true));
    EXPECT_EQ(client->syncs, 1);
    // The groups of an existing file are kept.
    data->Connection().exec("insert into FriendGroup values (4, 'mine')");
    // A different key string for the same number syncs again, and the existing groups, including
    // the one just added, are kept.
    ASSERT_TRUE(data->OpenUserDatabase(1001, "ffffffffffffffffffffffffffffffff", true, true));
    EXPECT_EQ(client->syncs, 2);
    EXPECT_EQ(queryTable(data->Connection(), "select count(*) from FriendGroup").rows[0][0].asInt(),
              4);
}

TEST_F(UserDataTest, PendingUploadIsClearedOnlyWhenTheServerTookIt) {
    ASSERT_TRUE(data->OpenUserDatabase(1001, key, true, false));
    Database& db = data->Connection();
    // Marks an upload as pending and adds one friend to send.
    db.exec("update AppParam set ParamValue='1' where ParamName='NeedUpload'");
    db.exec("insert into nuvFriendList values (1001, 2001, 1, 'x')");
    client->SetAccount(1001, key);
    // A nonzero result counts as not taken, so the flag must stay set.
    client->uploadResult = 5;
    data->UploadPendingFriendData();
    EXPECT_EQ(client->uploads, 1);
    EXPECT_EQ(client->lastList.rows.size(), 1u);
    // Groups are sent as a two-column table.
    EXPECT_EQ(client->lastGroups.columns.size(), 2u);
    auto pending = [&] {
        return queryTable(db, "select ParamValue from AppParam where ParamName='NeedUpload'")
            .rows[0][0]
            .asText();
    };
    EXPECT_EQ(pending(), "1");
    client->uploadResult = 0;
    data->UploadPendingFriendData();
    EXPECT_EQ(pending(), "0");
    // Once the flag is cleared nothing is pending, so no further upload is made.
    data->UploadPendingFriendData();
    EXPECT_EQ(client->uploads, 2);
}

TEST_F(UserDataTest, TemplateComesFromTheResourceModule) {
    // A module holding the template under its entry name, written the way libzip writes.
    const std::string epr = dir.path() + "/Ombrix.epr";
    const std::string script = testsupport::templateScript();
    int err = 0;
    zip_t* z = zip_open(epr.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // The final 0 tells libzip not to free the buffer, so script must outlive zip_close, when
    // libzip reads it.
    zip_source_t* src = zip_source_buffer(z, script.data(), script.size(), 0);
    // On success zip_file_add takes ownership of src.
    ASSERT_GE(zip_file_add(z, kUserDataResource, src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(z), 0);

    platform::ResourceModule module;
    std::string error;
    ASSERT_TRUE(module.Open(epr, &error)) << error;
    TUserData::Settings s;
    s.homeFolder = dir.path() + "/home";
    s.configDir = dir.path() + "/cfg";
    // The template now comes from the entry stored in the module above, not from the build-time
    // path.
    s.templateScript = userDataTemplate(module);
    TUserData fromModule(std::move(s), nullptr);
    ASSERT_TRUE(fromModule.OpenUserDatabase(1001, key, true, false));
    EXPECT_EQ(fromModule.SchemaVersion(), "2.0");
}
