// The vCard folder kept in step with a phone and other address books: what
// they changed in the folder since an import is never overwritten, one
// person's data never lands in another's card, nothing deleted there comes
// back, and what an import cut is never written back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "CardSyncFixture.h"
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

namespace fs = std::filesystem;

namespace ombrix::card_sync_test {
namespace {

// What another program did to the folder after the import, what the user then changed
// here, and what the folder must hold after the export.
TEST_F(CardSync, ExportNeverWritesOnePersonIntoAnothersCard) {
    struct Edit {
        std::u16string contact;
        std::u16string TimContact::*field;
        std::u16string value;
        std::string oldLine, newLine;  // in the file that holds the card
    };
    struct Case {
        const char* name;
        std::string file, before, after;  // after: what the other program left
        std::vector<Edit> edits;
    };
    const std::vector<Case> cases = {
        {"phone deleted the first card", "phone.vcf", kAnna + kBernd + kCarla, kBernd + kCarla, {}},
        {"phone put the cards in another order",
         "phone.vcf",
         kAnna + kBernd + kCarla,
         kCarla + kAnna + kBernd,
         {}},
        {"terminal address book deleted the first card", "book.vcf", kDora + kEmil, kEmil, {}},
        {"deleted there, a remark changed here",
         "phone.vcf",
         kAnna + kBernd + kCarla,
         kBernd + kCarla,
         {{u"Bernd Kurz", &TimContact::Remark, u"Tennis on Fridays", "BDAY:1980-02-02\r\n",
           "BDAY:1980-02-02\r\nNOTE:Tennis on Fridays\r\n"},
          {u"Carla Lang", &TimContact::MPhone, u"+49 170 3333334", "TEL;CELL:+49 170 3333333\r\n",
           "TEL;CELL:+49 170 3333334\r\n"}}},
        {"reordered there, a number changed here",
         "book.vcf",
         kDora + kEmil,
         kEmil + kDora,
         {{u"Dora Alt", &TimContact::APhone, u"+1 555 0199", "TEL:+1 555 0101\n",
           "TEL:+1 555 0199\n"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty address book and a folder of its own.
        store_->Connection().exec("delete from Contacts where UserID <> OwnerNuv");
        folder_ = tmp_.str() + "/contacts-" + std::to_string(++n);
        fs::create_directories(folder_);
        put(folder_ + "/" + c.file, c.before);
        JobProgress imported = run(JobKind::ImportFolder);
        ASSERT_EQ(imported.failed, 0) << notesOf(imported);
        put(folder_ + "/" + c.file, c.after);
        std::string want = c.after;
        for (const auto& e : c.edits) {
            edit(e.contact, e.field, e.value);
            want = replaced(want, e.oldLine, e.newLine);
        }
        JobProgress end = run(JobKind::ExportFolder);
        EXPECT_EQ(end.failed, 0) << notesOf(end);
        // Nobody's card took anyone else's data, and no deleted person came back.
        EXPECT_EQ(bytesOf(folder_ + "/" + c.file), want);
        EXPECT_EQ(filesIn(folder_), std::vector<std::string>{c.file});
        handOver();
        // Exported again with nothing changed: nothing moves.
        run(JobKind::ExportFolder);
        EXPECT_EQ(bytesOf(folder_ + "/" + c.file), want);
        EXPECT_EQ(filesIn(folder_), std::vector<std::string>{c.file});
    }
}

// A phone's export without UIDs, imported; the user gives Anna a service number; the phone
// exports again, with a REV line in every card and Anna gone. Each card must find its own
// person or become a new one, never the contact that used to be at its place.
TEST_F(CardSync, PhonesSecondExportGivesNobodyAnotherPersonsContact) {
    put(folder_ + "/phone.vcf", kAnna + kBernd + kCarla);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 3);
    {
        auto anna = named(u"Anna Berg");
        anna->UserID = 10005;
        ASSERT_TRUE(store_->UpdateContact(*anna));
    }
    auto revised = [](const std::string& card) {
        return replaced(card, "VERSION:2.1\r\n", "VERSION:2.1\r\nREV:20261214T101500Z\r\n");
    };
    // And one the phone never had before, at the place Carla had.
    const std::string dora =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nREV:20261214T101500Z\r\nN:Berg;Dora;;;\r\nFN:Dora "
        "Berg\r\nTEL;CELL:+49 170 1111111\r\nEND:VCARD\r\n";
    const std::string second = revised(kBernd) + revised(kCarla) + dora;
    put(folder_ + "/phone.vcf", second);
    JobProgress end = run(JobKind::ImportFolder);
    EXPECT_EQ(end.succeeded, 3) << notesOf(end);

    ContactList all = contacts();
    std::vector<std::string> names;
    for (const auto& c : all) names.push_back(jx::Utf16ToUtf8(c->DisplayAs));
    EXPECT_EQ(names,
              (std::vector<std::string>{"Anna Berg", "Bernd Kurz", "Carla Lang", "Dora Berg"}));
    auto anna = named(u"Anna Berg");
    EXPECT_EQ(anna->UserID, 10005);
    EXPECT_EQ(jx::Utf16ToUtf8(anna->MPhone), "+49 170 1111111");
    EXPECT_EQ(jx::Utf16ToUtf8(anna->EMail), "anna@example.de");
    EXPECT_EQ(jx::Utf16ToUtf8(anna->Remark), "allergic to nuts");
    EXPECT_EQ(named(u"Bernd Kurz")->UserID, 0);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Bernd Kurz")->MPhone), "+49 170 2222222");
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Carla Lang")->MPhone), "+49 170 3333333");
    // Dora shares Anna's family name and number, not her name: a person of her own.
    EXPECT_NE(named(u"Dora Berg")->ContactID, anna->ContactID);
    for (const auto& c : all) EXPECT_EQ(c->EntryID.size(), 48u) << jx::Utf16ToUtf8(c->DisplayAs);

    // The export then changes nothing, and reading the folder again gives one contact each.
    EXPECT_EQ(run(JobKind::ExportFolder).failed, 0);
    EXPECT_EQ(bytesOf(folder_ + "/phone.vcf"), second);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"phone.vcf"});
    handOver();
    run(JobKind::ImportFolder);
    EXPECT_EQ(contacts().size(), 4u);
}

// A user copies the address book into a new folder: every contact is written there, whatever
// was read from another folder, and each folder keeps its own record of its cards.
TEST_F(CardSync, ExportIntoANewFolderWritesEveryContact) {
    const std::string phone = folder_;
    put(phone + "/phone.vcf", kAnna + kBernd + kCarla);
    put(phone + "/dora.vcf", kDora);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 4);
    folder_ = tmp_.str() + "/copy/contacts";  // not there yet
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.total, 4);
    EXPECT_EQ(end.succeeded, 4);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    ASSERT_EQ(filesIn(folder_).size(), 4u);
    for (const auto& f : filesIn(folder_))
        EXPECT_NE(bytesOf(folder_ + "/" + f).find("FN:"), std::string::npos) << f;
    handOver();

    // An edit reaches both folders, each in its own card; nothing else moves.
    edit(u"Bernd Kurz", &TimContact::MPhone, u"+49 170 2222223");
    std::map<std::string, std::string> copy;
    for (const auto& f : filesIn(folder_)) copy[f] = bytesOf(folder_ + "/" + f);
    end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 4);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    int changed = 0;
    for (const auto& [f, bytes] : copy) {
        std::string now = bytesOf(folder_ + "/" + f);
        if (now != bytes) {
            ++changed;
            EXPECT_NE(now.find("+49 170 2222223"), std::string::npos);
        }
    }
    EXPECT_EQ(changed, 1);
    folder_ = phone;
    end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 4);
    EXPECT_EQ(bytesOf(phone + "/phone.vcf"),
              kAnna + replaced(kBernd, "2222222", "2222223") + kCarla);
    EXPECT_EQ(bytesOf(phone + "/dora.vcf"), kDora);

    // The copy read into another account gives one contact per person.
    folder_ = tmp_.str() + "/copy/contacts";
    store_->Connection().exec("delete from Contacts where UserID <> OwnerNuv");
    EXPECT_EQ(run(JobKind::ImportFolder).succeeded, 4);
    EXPECT_EQ(contacts().size(), 4u);
}

// khard and Ombrix edit the same card: each side's change reaches the other in the one card;
// the same field changed on both sides keeps khard's value and the result says so; and a
// rewrite that changes only the layout (line ends, folding, order, parameter case) is none.
TEST_F(CardSync, ChangesOnBothSidesMergeIntoTheOneCard) {
    const std::string longMail = std::string(120, 'a') + "@a-rather-long-domain.example";
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:khard-1\r\nFN:Ida Roth\r\nN:Roth;Ida;Maria;;\r\n"
        "NICKNAME:Idi\r\nBDAY:1985-05-05\r\nTEL;TYPE=cell:+49 170 4444444\r\nEMAIL;TYPE=work:" +
        longMail +
        "\r\nEMAIL;TYPE=home:ida@home.example\r\nADR;TYPE=home:;;Gartenweg 1;Bonn;;53111;DE\r\n"
        "TITLE:Engineer\r\nEND:VCARD\r\n";
    const std::string file = folder_ + "/ida.vcf";
    put(file, card);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);

    // Different fields: khard the title, Ombrix the mobile number.
    put(file, replaced(card, "TITLE:Engineer", "TITLE:Lead Engineer"));
    edit(u"Ida Roth", &TimContact::MPhone, u"+49 170 4444445");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    std::string want = replaced(replaced(card, "TITLE:Engineer", "TITLE:Lead Engineer"),
                                "+49 170 4444444", "+49 170 4444445");
    EXPECT_EQ(bytesOf(file), want);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"ida.vcf"});
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Ida Roth")->HeadShip), "Lead Engineer");
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Ida Roth")->MPhone), "+49 170 4444445");

    // The same field: khard's value stays in the card and in the contact, and is named.
    put(file, replaced(want, "TITLE:Lead Engineer", "TITLE:Head of Engineering"));
    edit(u"Ida Roth", &TimContact::HeadShip, u"Chief Engineer");
    end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 1);
    want = replaced(want, "TITLE:Lead Engineer", "TITLE:Head of Engineering");
    EXPECT_EQ(bytesOf(file), want);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"ida.vcf"});
    EXPECT_NE(notesOf(end).find("Ida Roth: " + text(1212) +
                                " was changed here and by another program: the card's \"Head of "
                                "Engineering\" is kept, \"Chief Engineer\" from here is not"),
              std::string::npos)
        << notesOf(end);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Ida Roth")->HeadShip), "Head of Engineering");
    // Settled: the next export has nothing to say.
    end = run(JobKind::ExportFolder);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    EXPECT_EQ(bytesOf(file), want);

    // Another program rewrites the card's layout only: LF line ends, the long line folded,
    // the title moved up, a parameter in other case. Nothing of it is a change; an edit here
    // still goes into this card, in its own line ends.
    std::string laidOut = want;
    for (size_t at; (at = laidOut.find("\r\n")) != std::string::npos;) laidOut.replace(at, 2, "\n");
    laidOut = replaced(laidOut, "TITLE:Head of Engineering\n", "");
    laidOut = replaced(laidOut, "VERSION:3.0\n", "VERSION:3.0\nTITLE:Head of Engineering\n");
    laidOut = replaced(laidOut, "TEL;TYPE=cell", "tel;type=CELL");
    const std::string mailLine = "EMAIL;TYPE=work:" + longMail;
    laidOut = replaced(laidOut, mailLine + "\n", vcard::Fold(mailLine, "\n"));
    put(file, laidOut);
    edit(u"Ida Roth", &TimContact::Remark, u"Call after six");
    end = run(JobKind::ExportFolder);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    EXPECT_EQ(bytesOf(file), replaced(laidOut, "END:VCARD", "NOTE:Call after six\nEND:VCARD"));
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"ida.vcf"});
    handOver();

    // Read again: one person, with everything from both sides; the cut address stays whole
    // in the card.
    run(JobKind::ImportFolder);
    ASSERT_EQ(contacts().size(), 1u);
    auto ida = named(u"Ida Roth");
    EXPECT_EQ(jx::Utf16ToUtf8(ida->Remark), "Call after six");
    EXPECT_EQ(jx::Utf16ToUtf8(ida->MPhone), "+49 170 4444445");
    EXPECT_NE(bytesOf(file).find(vcard::Fold(mailLine, "\n")), std::string::npos);
}

// What another program changed comes in with the import; what was changed here since the
// last export stays and is still written by the next one.
TEST_F(CardSync, ImportKeepsWhatWasChangedHere) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:both-1\r\nFN:Ole Sand\r\nN:Sand;Ole;;;\r\n"
        "TEL;TYPE=cell:+47 900 00001\r\nTITLE:Pilot\r\nEND:VCARD\r\n";
    const std::string file = folder_ + "/ole.vcf";
    put(file, card);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
    edit(u"Ole Sand", &TimContact::MPhone, u"+47 900 00002");
    put(file, replaced(card, "Pilot", "Captain"));
    JobProgress end = run(JobKind::ImportFolder);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Ole Sand")->HeadShip), "Captain");
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Ole Sand")->MPhone), "+47 900 00002");
    run(JobKind::ExportFolder);
    EXPECT_EQ(bytesOf(file), replaced(replaced(card, "Pilot", "Captain"), "00001", "00002"));
}

// A state an earlier version kept holds the card's exact digest: the card is still found by it
// (this one has neither UID nor number to be found by otherwise).
TEST_F(CardSync, CardReadByAnEarlierVersionIsStillItsContacts) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Alt;Jo;;;\r\nFN:Jo Alt\r\nTITLE:Baker\r\nEND:VCARD\r\n";
    put(folder_ + "/jo.vcf", card);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
    {
        TCardStates states(store_->Connection(), FolderKey(folder_));
        auto all = states.LoadAll();
        ASSERT_EQ(all.size(), 1u);
        auto& [id, st] = *all.begin();
        st.fingerprint = vcard::ReadCards(card).cards.at(0).exact;
        states.Put(id, st);
    }
    edit(u"Jo Alt", &TimContact::Remark, u"neighbour");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_TRUE(end.notes.empty()) << notesOf(end);
    EXPECT_EQ(bytesOf(folder_ + "/jo.vcf"),
              replaced(card, "END:VCARD", "NOTE:neighbour\r\nEND:VCARD"));
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"jo.vcf"});
}

TEST_F(CardSync, TwoPeopleWithOneUidStayTwoPeople) {
    const std::string older =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:1\r\nFN:Old "
        "Person\r\nN:Person;Old;;;\r\nTEL;TYPE=cell:+1 "
        "555 0001\r\nEND:VCARD\r\n";
    const std::string newer =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:1\r\nFN:New "
        "Person\r\nN:Person;New;;;\r\nTEL;TYPE=cell:+1 "
        "555 0002\r\nEND:VCARD\r\n";
    put(folder_ + "/new.vcf", newer);
    put(folder_ + "/old.vcf", older);
    JobProgress end = run(JobKind::ImportFolder);
    EXPECT_EQ(end.succeeded, 2);
    ASSERT_EQ(contacts().size(), 2u);
    EXPECT_NE(notesOf(end).find("old.vcf: its UID 1 is also the UID of new.vcf"), std::string::npos)
        << notesOf(end);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Old Person")->MPhone), "+1 555 0001");

    // Nothing changed: both files stay; a change of one reaches only its own card.
    run(JobKind::ExportFolder);
    EXPECT_EQ(bytesOf(folder_ + "/old.vcf"), older);
    EXPECT_EQ(bytesOf(folder_ + "/new.vcf"), newer);
    edit(u"New Person", &TimContact::MPhone, u"+1 555 0003");
    run(JobKind::ExportFolder);
    EXPECT_EQ(bytesOf(folder_ + "/old.vcf"), older);
    EXPECT_EQ(bytesOf(folder_ + "/new.vcf"), replaced(newer, "0002", "0003"));
    EXPECT_EQ(filesIn(folder_), (std::vector<std::string>{"new.vcf", "old.vcf"}));
    handOver();
    // And read again, still two people.
    run(JobKind::ImportFolder);
    EXPECT_EQ(contacts().size(), 2u);
}

TEST_F(CardSync, WhatTheImportCutIsNeverWrittenBack) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:long-1\r\nFN:Firma Zentrale\r\nN:Zentrale;Firma;;;\r\n"
        "TEL;TYPE=work:+49 (0) 30 12345678 Durchwahl 1234 (Zentrale)\r\nEMAIL:" +
        std::string(120, 'a') + "@a-rather-long-domain.example\r\nTITLE:" + std::string(70, 'T') +
        "\r\nADR;TYPE=work:;;Street;City;;" + std::string(20, '1') + ";DE\r\nEND:VCARD\r\n";
    put(folder_ + "/long.vcf", card);
    JobProgress imported = run(JobKind::ImportFolder);
    EXPECT_EQ(imported.shortened, 4);
    // The note names the field as the editor labels it, not its column.
    EXPECT_NE(notesOf(imported).find(text(1219) + " cut to 32 characters"), std::string::npos)
        << notesOf(imported);
    EXPECT_EQ(notesOf(imported).find("CPhone"), std::string::npos);

    run(JobKind::ExportFolder);
    EXPECT_EQ(bytesOf(folder_ + "/long.vcf"), card);
    // A field changed here is written; the cut ones stay whole.
    edit(u"Firma Zentrale", &TimContact::Remark, u"Ask for Ms. Roth");
    run(JobKind::ExportFolder);
    EXPECT_EQ(bytesOf(folder_ + "/long.vcf"),
              replaced(card, "END:VCARD", "NOTE:Ask for Ms. Roth\r\nEND:VCARD"));
    handOver();
}

TEST_F(CardSync, CardThatGrewPastTheBoundIsNeverWrittenTwice) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:grows\r\nFN:Grown Card\r\nTEL;TYPE=cell:+1 555 "
        "0100\r\nEND:VCARD\r\n";
    put(folder_ + "/grows.vcf", card);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
    // Another program adds a long note to it.
    const std::string grown = replaced(
        card, "END:VCARD", "NOTE:" + std::string(vcard::kMaxCardText, 'n') + "\r\nEND:VCARD");
    put(folder_ + "/grows.vcf", grown);
    run(JobKind::ExportFolder);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"grows.vcf"});
    // Changed here as well: still no second card, and the result says why.
    edit(u"Grown Card", &TimContact::MPhone, u"+1 555 0199");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.failed, 1);
    EXPECT_NE(notesOf(end).find("more than 1 MB of text; not written"), std::string::npos)
        << notesOf(end);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"grows.vcf"});
    EXPECT_EQ(bytesOf(folder_ + "/grows.vcf"), grown);
}

std::string base64Lines(size_t bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = " ";
    size_t chars = bytes * 4 / 3;
    for (size_t i = 0; i < chars; ++i) {
        out += alphabet[(i * 7) % 64];
        if (i % 74 == 73) out += "\r\n ";
    }
    return out + "\r\n";
}

TEST_F(CardSync, PhotosAreSkippedUnreadAndManyCardsInOneFileAllCome) {
    // A phone's "export all": 250 people with 4 KB thumbnails in one file.
    std::string all;
    for (int i = 0; i < 250; ++i)
        all += "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Person;No" + std::to_string(i) +
               ";;;\r\nTEL;CELL:+49 170 " + std::to_string(1000000 + i) +
               "\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n" + base64Lines(4096) + "\r\nEND:VCARD\r\n";
    ASSERT_GT(all.size(), 1400u * 1000);
    put(folder_ + "/00001.vcf", all);
    // And one card with a 5 MB photo on one line.
    put(folder_ + "/photo.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:Big Photo\nPHOTO;ENCODING=b:" +
                                    std::string(5u * 1024 * 1024, 'Q') + "\nEND:VCARD\n");
    JobProgress end = run(JobKind::ImportFolder);
    EXPECT_EQ(end.succeeded, 251) << notesOf(end);
    EXPECT_EQ(end.failed, 0);
    EXPECT_EQ(contacts().size(), 251u);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"No249 Person")->MPhone), "+49 170 1000249");
    // Nothing changed: an export leaves both files alone.
    run(JobKind::ExportFolder);
    EXPECT_EQ(bytesOf(folder_ + "/00001.vcf"), all);
    EXPECT_EQ(filesIn(folder_), (std::vector<std::string>{"00001.vcf", "photo.vcf"}));

    // A photo is passed over, not held: a 40 MB one costs no 40 MB to read, on one line or
    // folded, and its card takes an edit.
    for (bool foldedPhoto : {false, true}) {
        SCOPED_TRACE(foldedPhoto ? "folded" : "one line");
        folder_ = tmp_.str() + (foldedPhoto ? "/big-folded" : "/big");
        fs::create_directories(folder_);
        const std::string file = folder_ + "/big.vcf";
        {
            // Written in pieces, so that the test itself never holds it either.
            std::ofstream f(file, std::ios::binary);
            f << "BEGIN:VCARD\nVERSION:3.0\nUID:big-" << foldedPhoto
              << "\nFN:Bigger Photo\nPHOTO;ENCODING=b:";
            const std::string piece =
                foldedPhoto ? std::string(74, 'Q') + "\n " : std::string(74, 'Q');
            for (int i = 0; i < 40 * 1024 * 1024 / 74; ++i) f << piece;
            f << "Q\nEND:VCARD\n";
        }
        const auto size = fs::file_size(file);
        auto peakKb = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            return u.ru_maxrss;
        };
        long before = peakKb();
        {
            TVCardFolder read(folder_);
            ASSERT_EQ(read.Count(), 1);
            auto item = read.Item(1);
            ASSERT_TRUE(item);
            EXPECT_EQ(jx::Utf16ToUtf8(item->FileAs), "Bigger Photo");
        }
        EXPECT_LT(peakKb() - before, 8 * 1024) << "KB more at the peak to read";
        ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
        edit(u"Bigger Photo", &TimContact::MPhone, u"+1 555 0199");
        // What the export costs at the peak, contactio_bench prints.
        EXPECT_EQ(run(JobKind::ExportFolder).failed, 0);
        const std::string added = "TEL;TYPE=cell:+1 555 0199\n";
        EXPECT_EQ(fs::file_size(file), size + added.size());
        std::ifstream f(file, std::ios::binary);
        f.seekg(-static_cast<std::streamoff>(added.size() + 10), std::ios::end);
        std::string tail(added.size() + 10, '\0');
        f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
        EXPECT_EQ(tail, added + "END:VCARD\n");
        store_->Connection().exec("delete from Contacts where UserID <> OwnerNuv");
    }
}

TEST_F(CardSync, EveryCardGetsANameAndBareCarriageReturnsSurvive) {
    struct Case {
        const char* name;
        std::u16string first, last, company, mobile;
        std::string fn;
    };
    const std::vector<Case> cases = {
        {"names", u"Ida", u"Roth", u"", u"", "FN:Ida Roth\r\n"},
        {"company only", u"", u"", u"Roth GmbH", u"", "FN:Roth GmbH\r\n"},
        {"number only", u"", u"", u"", u"+49 170 5555555", "FN:+49 170 5555555\r\n"},
    };
    for (const auto& c : cases) {
        TimContact t;
        t.OwnerNuv = kOwner;
        t.FirstName = c.first;
        t.LastName = c.last;
        t.CompanyName = c.company;
        t.MPhone = c.mobile;
        ASSERT_NE(store_->InsertContact(t), 0) << c.name;
    }
    // A card with a bare CR inside its name, as some old programs wrote it.
    const std::string cr =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:cr-1\r\nFN:Jo\rAnn Smith\r\nN:Smith;Jo\rAnn;;;\r\nEND:"
        "VCARD\r\n";
    put(folder_ + "/cr.vcf", cr);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Jo\rAnn Smith")->FirstName), "Jo\rAnn");
    EXPECT_EQ(run(JobKind::ExportFolder).succeeded, 4);
    EXPECT_EQ(bytesOf(folder_ + "/cr.vcf"), cr);
    for (const auto& c : cases) {
        bool found = false;
        for (const auto& f : filesIn(folder_))
            found = found || bytesOf(folder_ + "/" + f).find(c.fn) != std::string::npos;
        EXPECT_TRUE(found) << c.name;
    }
    // A 2.1 card keeps a CR that was changed here.
    put(folder_ + "/old.vcf", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Old;One;;;\r\nEND:VCARD\r\n");
    run(JobKind::ImportFolder);
    edit(u"One Old", &TimContact::Remark, u"a\rb");
    run(JobKind::ExportFolder);
    EXPECT_NE(
        bytesOf(folder_ + "/old.vcf").find("NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:a=0Db"),
        std::string::npos);
    handOver("cr.vcf");  // the user's own, which the export left as it was
    run(JobKind::ImportFolder);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"One Old")->Remark), "a\rb");
}

// The user made one card read-only: the export leaves it as it is and says so, whoever runs it.
TEST_F(CardSync, ReadOnlyCardIsLeftAsItIs) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ro-1\r\nFN:Read Only\r\nTEL;TYPE=cell:+1 555 "
        "0100\r\nEND:VCARD\r\n";
    const std::string other =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:rw-1\r\nFN:Read Write\r\nTEL;TYPE=cell:+1 555 "
        "0200\r\nEND:VCARD\r\n";
    put(folder_ + "/ro.vcf", card);
    put(folder_ + "/rw.vcf", other);
    fs::permissions(folder_ + "/ro.vcf",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 2);
    edit(u"Read Only", &TimContact::MPhone, u"+1 555 0199");
    edit(u"Read Write", &TimContact::MPhone, u"+1 555 0299");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_EQ(end.failed, 1);
    EXPECT_NE(notesOf(end).find("Read Only: ro.vcf is read-only; the card is left as it is"),
              std::string::npos)
        << notesOf(end);
    EXPECT_EQ(bytesOf(folder_ + "/ro.vcf"), card);
    EXPECT_EQ(fs::status(folder_ + "/ro.vcf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(bytesOf(folder_ + "/rw.vcf"), replaced(other, "0200", "0299"));
    EXPECT_EQ(filesIn(folder_), (std::vector<std::string>{"ro.vcf", "rw.vcf"}));
    // Still the user's edit here, to be written once the file may be.
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Read Only")->MPhone), "+1 555 0199");
    fs::permissions(folder_ + "/ro.vcf", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(run(JobKind::ExportFolder).failed, 0);
    EXPECT_EQ(bytesOf(folder_ + "/ro.vcf"), replaced(card, "0100", "0199"));
    handOver();
}

TEST_F(CardSync, SymbolicLinkIsWrittenThrough) {
    const std::string real = tmp_.str() + "/elsewhere";
    fs::create_directories(real);
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:link-1\r\nFN:Linked Card\r\nTEL;TYPE=cell:+1 555 "
        "0100\r\nEND:VCARD\r\n";
    put(real + "/linked.vcf", card);
    fs::create_symlink(real + "/linked.vcf", folder_ + "/linked.vcf");
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
    edit(u"Linked Card", &TimContact::MPhone, u"+1 555 0199");
    EXPECT_EQ(run(JobKind::ExportFolder).failed, 0);
    EXPECT_TRUE(fs::is_symlink(folder_ + "/linked.vcf"));
    EXPECT_EQ(bytesOf(real + "/linked.vcf"), replaced(card, "0100", "0199"));
    EXPECT_EQ(filesIn(real), std::vector<std::string>{"linked.vcf"});
}

// A phone's card full of what the address book has no place for: the import names every kind.
TEST_F(CardSync, ImportNamesEveryPropertyItHasNoPlaceFor) {
    const std::string photo(20000, 'Q');
    put(folder_ + "/full.vcf",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Phone//EN\r\nREV:20261214T101500Z\r\n"
        "FN:Uma Full\r\nN:Full;Uma;;;\r\nROLE:Treasurer\r\n"
        "ADR;TYPE=work:PO Box 7;Building C;Main St 1;Springfield;;12345;US\r\n"
        "IMPP:xmpp:uma@example.org\r\nX-SOCIALPROFILE;TYPE=twitter:https://x.example/uma\r\n"
        "URL:https://uma.example\r\nURL:https://blog.uma.example\r\n"
        "RELATED;TYPE=spouse:Ugo Full\r\nGEO:geo:37.386013,-122.082932\r\nTZ:-05:00\r\n"
        "GENDER:F\r\nLABEL;TYPE=work:Main St 1\\nSpringfield\r\nX-CUSTOM:kept\r\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:" +
            photo + "\r\nEND:VCARD\r\n");
    JobProgress end = run(JobKind::ImportFolder);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_NE(notesOf(end).find(
                  "the address book has no place for post-office box, extended address, city, "
                  "role, instant-messaging addresses, social-profile addresses, web pages after "
                  "the first, related names, geographic position, time zone, gender, address "
                  "labels, X-CUSTOM, photo; the cards keep them, the contacts do not"),
              std::string::npos)
        << notesOf(end);
}

TEST(CardNames, ACardWithoutNameReadsAsTheNameItWouldBeWritten) {
    // Read and written back unchanged, not a byte moves; the name is the one a new card gets.
    for (const std::string card :
         {"BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;TYPE=home:+1 555 0100\r\nEND:VCARD\r\n",
          "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:x@example.org\r\nEND:VCARD\r\n",
          "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nTEL:+1 555 0100\r\nEND:VCARD\r\n"}) {
        auto read = vcard::ReadCards(card);
        ASSERT_EQ(read.cards.size(), 1u);
        ContactItem item = ContactItemFromCard(read.cards[0]);
        EXPECT_EQ(UpdateCard(card, read.cards[0], item), card);
        if (!read.cards[0].Find("FN")) {
            EXPECT_FALSE(item.FileAs.empty()) << card;
            EXPECT_EQ(item.FileAs, NameFor(item));
        }
    }
}

TEST(CardNames, AnEditedNameReadsBackWhateverEncodingThePhoneNamedBare) {
    // 2.1 phones write encodings bare; the edited value brings its own, and the phone's
    // must go, or a reader takes the old one and shows the new value still encoded.
    for (const char* bare : {"7BIT", "8BIT", "B", "BASE64", "QUOTED-PRINTABLE", "7bit"}) {
        const std::string card = std::string("BEGIN:VCARD\r\nVERSION:2.1\r\nFN;") + bare +
                                 ":Ann\r\nTEL;CELL:+1 555 0100\r\nEND:VCARD\r\n";
        auto read = vcard::ReadCards(card);
        ASSERT_EQ(read.cards.size(), 1u) << bare;
        ContactItem item = ContactItemFromCard(read.cards[0]);
        item.FileAs = u"Zo\u00eb Lee;\nsecond line";
        auto back = ContactItemFromVCard(UpdateCard(card, read.cards[0], item));
        ASSERT_TRUE(back) << bare;
        EXPECT_EQ(jx::Utf16ToUtf8(back->FileAs), jx::Utf16ToUtf8(item.FileAs)) << bare;
        EXPECT_EQ(jx::Utf16ToUtf8(back->MobileTelephoneNumber), "+1 555 0100") << bare;
    }
}

TEST(CardNumbers, PreferredMobileIsMobileAndOwnLabelsComeLast) {
    struct Case {
        const char* name;
        std::string card;
        std::u16string phone, mobile;
    };
    const std::vector<Case> cases = {
        {"2.1 CELL;PREF", "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;CELL;PREF:+1 1\r\nEND:VCARD\r\n", u"",
         u"+1 1"},
        {"4.0 PREF=1",
         "BEGIN:VCARD\nVERSION:4.0\nTEL;VALUE=uri;TYPE=cell;PREF=1:tel:+1-2\nEND:VCARD\n", u"",
         u"+1-2"},
        {"3.0 type=pref", "BEGIN:VCARD\nVERSION:3.0\nTEL;type=CELL;type=pref:+1 3\nEND:VCARD\n",
         u"", u"+1 3"},
        {"a labelled number does not take Phone from a typed one",
         "BEGIN:VCARD\nVERSION:3.0\nitem1.TEL:+1 4\nitem1.X-ABLabel:Holiday\nTEL;TYPE=voice:+1 "
         "5\nEND:VCARD\n",
         u"+1 5", u""},
        {"two mobiles, the second preferred",
         "BEGIN:VCARD\nVERSION:3.0\nTEL;TYPE=cell:+1 8\nTEL;TYPE=cell,pref:+1 9\nEND:VCARD\n",
         u"+1 8", u"+1 9"},
        {"2.1, the second preferred",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;CELL:+1 10\r\nTEL;CELL;PREF:+1 11\r\nEND:VCARD\r\n",
         u"+1 10", u"+1 11"},
        {"an x- type neither",
         "BEGIN:VCARD\nVERSION:3.0\nTEL;TYPE=x-boat:+1 6\nTEL:+1 7\nEND:VCARD\n", u"+1 7", u""},
    };
    for (const auto& c : cases) {
        auto item = ContactItemFromVCard(c.card);
        ASSERT_TRUE(item) << c.name;
        EXPECT_EQ(jx::Utf16ToUtf8(item->PrimaryTelephoneNumber), jx::Utf16ToUtf8(c.phone))
            << c.name;
        EXPECT_EQ(jx::Utf16ToUtf8(item->MobileTelephoneNumber), jx::Utf16ToUtf8(c.mobile))
            << c.name;
    }
}

}  // namespace
}  // namespace ombrix::card_sync_test
