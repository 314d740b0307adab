// The fixture of the vCard folder sync tests: a scratch user database, a
// folder of cards, the jobs run on their worker as the wizard runs them, and
// people as phones and address books write them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "JobRecorder.h"
#include "ScratchUserData.h"
#include "appdb/DbKey.h"
#include "appdb/UserData.h"
#include "contactio/ContactFolder.h"
#include "contactio/ImportExport.h"
#include "contactio/VCard.h"
#include "foundation/Funbase.h"
#include "testsupport/TempDir.h"
#include "textfiles/TextFiles.h"

namespace ombrix::card_sync_test {

namespace fs = std::filesystem;

constexpr int32_t kOwner = 5550012;

// Yields "text " followed by the id, so text(12) gives "text 12". It is handed as the text source
// to the scratch user data, the contact store and every job, which makes any message a test sees
// predictable.
inline std::string text(int id) {
    return "text " + std::to_string(id);
}

// If the read fails, this records a non-fatal failure naming the path and still returns whatever
// ended up in b, so the test goes on.
inline std::string bytesOf(const std::string& path) {
    std::string b;
    EXPECT_TRUE(ReadFileBytes(path, b)) << path;
    return b;
}

// Binary mode with truncation writes the bytes exactly as given, so the CRLF cards of the phone
// and the LF-only cards of the address book keep their line endings.
inline void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns bare file names, sorted, so tests can compare folder contents without depending on the
// order of directory iteration.
inline std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Replaces only the first occurrence. If from is absent, this records a failure and returns s
// unchanged.
inline std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

using contactio_tests::Recorder;

// Three people as a phone writes them: 2.1, no UIDs.
const std::string kAnna =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Berg;Anna;;;\r\nFN:Anna Berg\r\nTEL;CELL:+49 170 "
    "1111111\r\nEMAIL;INTERNET:anna@example.de\r\nBDAY:1990-01-01\r\nNOTE:allergic to "
    "nuts\r\nEND:VCARD\r\n";
const std::string kBernd =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Kurz;Bernd;;;\r\nFN:Bernd Kurz\r\nTEL;CELL:+49 170 "
    "2222222\r\nBDAY:1980-02-02\r\nEND:VCARD\r\n";
const std::string kCarla =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lang;Carla;;;\r\nFN:Carla Lang\r\nTEL;CELL:+49 170 "
    "3333333\r\nBDAY:1970-03-03\r\nEND:VCARD\r\n";
// Two as a terminal address book writes them: 3.0, no UIDs, LF only.
const std::string kDora =
    "BEGIN:VCARD\nVERSION:3.0\nFN:Dora Alt\nN:Alt;Dora;;;\nTEL:+1 555 0101\nEND:VCARD\n";
const std::string kEmil =
    "BEGIN:VCARD\nVERSION:3.0\nFN:Emil Neu\nN:Neu;Emil;;;\nTEL:+1 555 0102\nEND:VCARD\n";

class CardSync : public ::testing::Test {
protected:
    // The user database must be open, with default groups inserted, before the store is built on
    // its connection. The contacts folder lives inside the same temporary directory, so each test
    // starts empty.
    void SetUp() override {
        auto s = testsupport::ScratchUserData(tmp_.str(), text);
        data_ = std::make_unique<appdb::TUserData>(s, nullptr);
        ASSERT_TRUE(data_->OpenUserDatabase(kOwner, "", true, false));
        data_->InsertDefaultGroups();
        store_ = std::make_unique<TContactsDB>(kOwner, data_->Connection(), text);
        folder_ = tmp_.str() + "/contacts";
        fs::create_directories(folder_);
    }

    // Opens the database through its file and the key loaded or created under cfg, as the wizard
    // does. The worker reports to rec; waitEnd blocks until the final progress arrives, and only
    // then is the worker joined. Any result other than Finished fails the test and prints the
    // job's error.
    JobProgress run(JobKind kind) {
        TWorkerThread::Job j;
        j.kind = kind;
        j.ownerNumber = kOwner;
        j.openDatabase = SameDatabase(data_->DatabaseFile(kOwner),
                                      appdb::loadOrCreateDatabaseKey(tmp_.str() + "/cfg"));
        j.openFolder = VCardFolderOpener(folder_);
        j.text = text;
        Recorder rec;
        TWorkerThread worker(std::move(j), std::ref(rec));
        JobProgress end = rec.waitEnd();
        worker.Join();
        EXPECT_EQ(end.result, JobResult::Finished) << end.error;
        return end;
    }

    ContactList contacts() {
        ContactList list;
        EXPECT_TRUE(store_->LoadContacts(list));
        return list;
    }

    // Takes the first contact whose DisplayAs matches. On a miss it records a failure and returns
    // a fresh empty contact, so callers never get null.
    ContactPtr named(const std::u16string& name) {
        for (const auto& c : contacts())
            if (c->DisplayAs == name) return c;
        ADD_FAILURE() << "no contact " << jx::Utf16ToUtf8(name);
        return std::make_shared<TimContact>();
    }

    // Sets one string member through the member pointer on the stored copy and writes it back. A
    // failed update ends only this helper, not the test.
    void edit(const std::u16string& name, std::u16string TimContact::*field,
              const std::u16string& value) {
        auto c = named(name);
        (*c).*field = value;
        ASSERT_TRUE(store_->UpdateContact(*c));
    }

    // For the other readers (tests/khard_readback.py): the folder as the export left it.
    void handOver(const std::string& notOurs = {}) {
        // Does nothing unless the variable is set. Otherwise it copies the regular files, except
        // notOurs, into a directory named after the test and the folder, such as "name-contacts".
        // copy_file throws if a target file already exists.
        const char* out = std::getenv("CONTACTIO_READBACK_DIR");
        if (!out) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string to =
            std::string(out) + "/" + info->name() + "-" + fs::path(folder_).filename().string();
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(folder_))
            if (e.is_regular_file() && e.path().filename() != notOurs)
                fs::copy_file(e.path(), to + "/" + e.path().filename().string());
    }

    // One "item: text" line per note, for use in failure messages.
    static std::string notesOf(const JobProgress& p) {
        std::string all;
        for (const auto& n : p.notes) all += n.item + ": " + n.text + "\n";
        return all;
    }

    // Declared first so it is destroyed last, after store_ and data_ have released the database
    // inside it.
    testsupport::TempDir tmp_{"cardsync"};
    std::unique_ptr<appdb::TUserData> data_;
    std::unique_ptr<TContactsDB> store_;
    std::string folder_;
};

}  // namespace ombrix::card_sync_test
