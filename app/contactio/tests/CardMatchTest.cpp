// Second steps with a vCard folder that another program also writes: every
// field edited twice with an export after each, people whose cards were
// re-exported, reordered, doubled or deleted, in both orders of the files,
// khard rewriting its own cards, states kept by an earlier version, and a
// contact that could not be stored after its card was written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CardSyncFixture.h"
#include "contactio/CardState.h"
#include "contacts/ContactFields.h"
#include "foundation/AsciiText.h"

extern char** environ;

namespace ombrix::card_sync_test {
namespace {

// Runs khard with the config, its standard input from a file (empty: none) and its
// output into another; false when it cannot be started or fails.
bool khard(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
    // Other programs' cards in the folder are not khard's to parse.
    std::vector<std::string> all = {"khard", "--skip-unparsable"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "khard", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool haveKhard() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        if (::access((dirs.substr(from, to - from) + "/khard").c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

class CardMatch : public CardSync {
protected:
    // khard over the folder, as a user keeps it.
    std::string khardConfig() {
        const std::string config = tmp_.str() + "/khard.conf";
        put(config, "[addressbooks]\n[[book]]\npath = " + folder_ +
                        "\n\n[general]\ndebug = no\ndefault_action = list\n"
                        "editor = /bin/true\nmerge_editor = /bin/true\n");
        return config;
    }

    // khard's own edit of a contact: its YAML with one line replaced, confirmed.
    void khardEdit(const std::string& uid, const std::string& from, const std::string& to) {
        const std::string config = khardConfig();
        const std::string yaml = tmp_.str() + "/contact.yaml", yes = tmp_.str() + "/yes";
        ASSERT_TRUE(khard({"-c", config, "show", "--format", "yaml", "uid:" + uid}, {}, yaml));
        put(yaml, replaced(bytesOf(yaml), from, to));
        put(yes, "y\n");
        ASSERT_TRUE(
            khard({"-c", config, "edit", "-i", yaml, "uid:" + uid}, yes, tmp_.str() + "/khard.out"))
            << bytesOf(tmp_.str() + "/khard.out");
    }

    // khard makes a new contact from YAML (vCard 4.0 when asked).
    void khardNew(const std::string& yamlText, const char* version) {
        const std::string yaml = tmp_.str() + "/new.yaml";
        put(yaml, yamlText);
        ASSERT_TRUE(khard({"-c", khardConfig(), "new", "--vcard-version", version, "-i", yaml}, {},
                          tmp_.str() + "/khard.out"))
            << bytesOf(tmp_.str() + "/khard.out");
    }

    ContactPtr byId(int32_t id) {
        for (const auto& c : contacts())
            if (c->ContactID == id) return c;
        ADD_FAILURE() << "no contact " << id;
        return std::make_shared<TimContact>();
    }

    std::vector<ContactPtr> where(const std::function<bool(const TimContact&)>& pred) {
        std::vector<ContactPtr> out;
        for (const auto& c : contacts())
            if (pred(*c)) out.push_back(c);
        return out;
    }

    void fresh(const std::string& name) {
        store_->Connection().exec("delete from Contacts where UserID <> OwnerNuv");
        folder_ = tmp_.str() + "/" + name;
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }

    static bool conflicts(const JobProgress& p) {
        std::string all = notesOf(p);
        return all.find("changed here and by another program") != std::string::npos ||
               all.find("differs between the card and here") != std::string::npos;
    }

    // A note that blames another program or finds no card: none of these cases has one.
    static bool blames(const JobProgress& p) {
        std::string all = notesOf(p);
        return conflicts(p) || all.find("another program") != std::string::npos ||
               all.find("fit more than one") != std::string::npos;
    }
};

// The user's situation of the report: real cards, every mapped field set twice with an export
// after each. The second edit must reach the card, with no word of another program.
TEST_F(CardMatch, EverySecondEditReachesTheCard) {
    const std::string fixtures = VCARD_FIXTURES;
    for (const char* f : {"bom-utf8.vcf", "no-fn.vcf", "several-cards.vcf", "v21-qp-latin1.vcf",
                          "v30-folded-photo.vcf", "v40-tel-uri.vcf"})
        fs::copy_file(fixtures + "/" + f, folder_ + "/" + f);
    // Two mobiles and two e-mail addresses, as phones write a person with two of each.
    put(folder_ + "/two.vcf",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:two-1\r\nFN:Tom Two\r\nN:Two;Tom;;;\r\n"
        "TEL;TYPE=cell:+44 7700 900001\r\nTEL;TYPE=cell:+44 7700 900002\r\n"
        "EMAIL;TYPE=home:tom@home.example\r\nEMAIL;TYPE=work:tom@work.example\r\nEND:VCARD\r\n");
    if (haveKhard())
        khardNew(
            "Formatted name: Noor Khan\nFirst name: Noor\nLast name: Khan\n"
            "Phone:\n    cell: +971 50 111 2222\n    work: +971 4 555 0000\n"
            "Email:\n    work: noor@example.ae\nNote: from khard\n",
            "4.0");
    JobProgress imported = run(JobKind::ImportFolder);
    ASSERT_EQ(imported.failed, 0) << notesOf(imported);
    const auto people = contacts();
    ASSERT_GE(people.size(), 9u);

    // Every mapped field of every contact, as the user would type it in that round.
    struct Field {
        const ContactField* field;
        std::u16string TimContact::*member;
    };
    std::vector<Field> fields;
    for (const auto& f : ContactFields())
        if (f.Text() && f.itemProperty && f.vcard) fields.push_back({&f, f.Text()});
    auto value = [](const Field& f, int round, int32_t id) {
        const std::string column = f.field->column;
        const bool number = column.find("Phone") != std::string::npos || column == "FaxNumber";
        return jx::Utf8ToUtf16(number ? "+1 555 0" + std::to_string(round) + std::to_string(id) +
                                            std::to_string(column.size())
                               : column == "EMail" ? "r" + std::to_string(round) + "@example.org"
                                                   : "Round " + std::to_string(round));
    };
    for (int round = 1; round <= 2; ++round) {
        for (const auto& p : people) {
            auto c = byId(p->ContactID);
            for (const auto& f : fields) (*c).*f.member = value(f, round, c->ContactID);
            ASSERT_TRUE(store_->UpdateContact(*c));
        }
        JobProgress end = run(JobKind::ExportFolder);
        EXPECT_FALSE(conflicts(end)) << notesOf(end);
        EXPECT_EQ(end.failed, 0) << notesOf(end);
        // Each contact keeps what the user typed.
        for (const auto& p : people)
            for (const auto& f : fields)
                EXPECT_EQ(jx::Utf16ToUtf8((*byId(p->ContactID)).*f.member),
                          jx::Utf16ToUtf8(value(f, round, p->ContactID)))
                    << "round " << round << ", " << f.field->column << ", "
                    << jx::Utf16ToUtf8(p->DisplayAs);
    }
    // Read back, the folder gives every contact the second values.
    JobProgress again = run(JobKind::ImportFolder);
    EXPECT_FALSE(conflicts(again)) << notesOf(again);
    EXPECT_EQ(contacts().size(), people.size());
    for (const auto& p : people)
        for (const auto& f : fields)
            EXPECT_EQ(ComparedValue(f.field->itemProperty, (*byId(p->ContactID)).*f.member),
                      ComparedValue(f.field->itemProperty, value(f, 2, p->ContactID)))
                << f.field->column << ", " << jx::Utf16ToUtf8(p->DisplayAs);
    // khard refuses a byte-order mark, ours or not: that file is left to vobject.
    handOver("bom-utf8.vcf");
}

// Of two mobiles or two e-mail addresses, one is deleted here; the other stays where the
// user sees it, and the next edit of it is written, not taken for another program's.
TEST_F(CardMatch, DeletingOneOfTwoMovesNothingIntoItsPlace) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:two-1\r\nFN:Tom Two\r\nN:Two;Tom;;;\r\n"
        "TEL;TYPE=cell:+44 7700 900001\r\nTEL;TYPE=cell:+44 7700 900002\r\n"
        "EMAIL;TYPE=home:tom@home.example\r\nEMAIL;TYPE=work:tom@work.example\r\nEND:VCARD\r\n";
    put(folder_ + "/two.vcf", card);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 1);
    auto tom = named(u"Tom Two");
    ASSERT_EQ(jx::Utf16ToUtf8(tom->MPhone), "+44 7700 900001");
    ASSERT_EQ(jx::Utf16ToUtf8(tom->APhone), "+44 7700 900002");
    edit(u"Tom Two", &TimContact::MPhone, u"");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_FALSE(blames(end)) << notesOf(end);
    EXPECT_EQ(bytesOf(folder_ + "/two.vcf"),
              replaced(card, "TEL;TYPE=cell:+44 7700 900001\r\n", ""));
    // The number that is left is edited here: it reaches its line.
    edit(u"Tom Two", &TimContact::APhone, u"+44 7700 900003");
    end = run(JobKind::ExportFolder);
    EXPECT_FALSE(blames(end)) << notesOf(end);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Tom Two")->APhone), "+44 7700 900003");
    EXPECT_EQ(
        bytesOf(folder_ + "/two.vcf"),
        replaced(replaced(card, "TEL;TYPE=cell:+44 7700 900001\r\n", ""), "900002", "900003"));
    // And the e-mail address: the work one is edited after the other program put it first.
    put(folder_ + "/two.vcf",
        replaced(
            replaced(bytesOf(folder_ + "/two.vcf"), "EMAIL;TYPE=home:tom@home.example\r\n", ""),
            "END:VCARD", "EMAIL;TYPE=home:tom@home.example\r\nEND:VCARD"));
    end = run(JobKind::ImportFolder);
    EXPECT_FALSE(blames(end)) << notesOf(end);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Tom Two")->EMail), "tom@home.example");
    edit(u"Tom Two", &TimContact::EMail, u"tom@new.example");
    end = run(JobKind::ExportFolder);
    EXPECT_FALSE(blames(end)) << notesOf(end);
    const std::string now = bytesOf(folder_ + "/two.vcf");
    EXPECT_NE(now.find("EMAIL;TYPE=home:tom@new.example"), std::string::npos) << now;
    EXPECT_NE(now.find("EMAIL;TYPE=work:tom@work.example"), std::string::npos) << now;
    handOver();
}

// Where the fault was one rule, which card is whose: each case in both orders of the files
// (and of the cards in a file). Nobody's data lands on another person's contact.
TEST_F(CardMatch, WhichCardIsWhoseDoesNotDependOnTheOrderOfTheFiles) {
    const std::string rev = "REV:20261214T101500Z\r\n";
    // The phone's re-export: the same card with a REV line after VERSION.
    auto revised = [&rev](std::string card) {
        const size_t at = card.find("\r\n", card.find("VERSION:"));
        return card.insert(at + 2, rev);
    };
    const std::string annaUid =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:anna-1\r\nFN:Anna Berg\r\nN:Berg;Anna;;;\r\n"
        "TEL;TYPE=cell:+49 170 1111111\r\nEMAIL:anna@example.de\r\nEND:VCARD\r\n";
    const std::string annaSecond =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:anna-2\r\nFN:Anna Berg\r\nN:Berg;Anna;;;\r\n"
        "TEL;TYPE=cell:+49 170 1111111\r\nNOTE:her work card\r\nEND:VCARD\r\n";
    const std::string idaKhard =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:k-1\r\nFN:Ida Roth\r\nN:Roth;Ida;;;\r\n"
        "TEL;TYPE=cell:+49 170 4444444\r\nEMAIL:ida@example.de\r\nEND:VCARD\r\n";
    const std::string idaPhone =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Roth;Ida;;;\r\nFN:Ida Roth\r\nTEL;CELL:+49 170 "
        "4444444\r\nEND:VCARD\r\n";
    const std::string anna1 =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:1\r\nFN:Anna Berg\r\nN:Berg;Anna;;;\r\n"
        "TEL;TYPE=cell:+49 170 1111111\r\nEND:VCARD\r\n";
    const std::string bruno1 =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:1\r\nFN:Bruno Falk\r\nN:Falk;Bruno;;;\r\n"
        "TEL;TYPE=cell:+49 170 5555555\r\nEND:VCARD\r\n";
    const std::string mariaA =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Rossi;Maria;;;\r\nFN:Maria Rossi\r\nTEL;HOME:+39 06 "
        "1234567\r\nTEL;CELL:+39 333 1111111\r\nEND:VCARD\r\n";
    const std::string mariaB =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Rossi;Maria;;;\r\nFN:Maria Rossi\r\nTEL;HOME:+39 06 "
        "1234567\r\nTEL;CELL:+39 333 2222222\r\nEND:VCARD\r\n";
    auto mobile = [this](const char16_t* number) {
        auto found = where([number](const TimContact& c) { return c.MPhone == number; });
        EXPECT_EQ(found.size(), 1u) << jx::Utf16ToUtf8(number);
        return found.empty() ? std::make_shared<TimContact>() : found.front();
    };
    auto serviceNumber = [this](const std::u16string& name) {
        auto c = named(name);
        c->UserID = 10005;
        ASSERT_TRUE(store_->UpdateContact(*c));
    };

    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> before;  // files, each its cards
        std::function<void()> here;
        std::vector<std::vector<std::string>> after;
        JobKind job;
        std::function<void(const JobProgress&)> check;
    };
    const std::vector<Case> cases = {
        {"a second card of a known person, with its own UID",
         {{annaUid}},
         [&] { serviceNumber(u"Anna Berg"); },
         {{annaUid}, {annaSecond}},
         JobKind::ImportFolder,
         [&](const JobProgress&) {
             auto anna = where([](const TimContact& c) { return c.UserID == 10005; });
             ASSERT_EQ(anna.size(), 1u);
             EXPECT_EQ(anna[0]->EntryID, "anna-1");
             EXPECT_EQ(jx::Utf16ToUtf8(anna[0]->EMail), "anna@example.de");
             EXPECT_EQ(jx::Utf16ToUtf8(anna[0]->Remark), "");
             EXPECT_EQ(contacts().size(), 2u);
         }},
        {"khard's card and a phone's card without UID of one person",
         {{idaKhard}},
         [] {},
         {{revised(idaKhard)}, {idaPhone}},
         JobKind::ImportFolder,
         [&](const JobProgress&) {
             auto ida = where([](const TimContact& c) { return c.EntryID == "k-1"; });
             ASSERT_EQ(ida.size(), 1u);
             EXPECT_EQ(jx::Utf16ToUtf8(ida[0]->EMail), "ida@example.de");
             EXPECT_EQ(contacts().size(), 2u);
         }},
        {"two files with UID 1, one of them edited by the phone",
         {{anna1}, {bruno1}},
         [&] { serviceNumber(u"Anna Berg"); },
         {{replaced(anna1, "END:VCARD", "TITLE:Nurse\r\nEND:VCARD")}, {bruno1}},
         JobKind::ImportFolder,
         [&](const JobProgress& end) {
             EXPECT_FALSE(conflicts(end)) << notesOf(end);
             auto anna = mobile(u"+49 170 1111111");
             EXPECT_EQ(jx::Utf16ToUtf8(anna->DisplayAs), "Anna Berg");
             EXPECT_EQ(anna->UserID, 10005);
             EXPECT_EQ(jx::Utf16ToUtf8(anna->HeadShip), "Nurse");
             EXPECT_EQ(mobile(u"+49 170 5555555")->UserID, 0);
             EXPECT_EQ(contacts().size(), 2u);
         }},
        {"two people of one name sharing a landline, re-exported in another order",
         {{mariaA, mariaB}},
         [&] {
             auto a = mobile(u"+39 333 1111111");
             a->UserID = 10005;
             ASSERT_TRUE(store_->UpdateContact(*a));
             auto b = mobile(u"+39 333 2222222");
             b->Remark = u"edited here";
             ASSERT_TRUE(store_->UpdateContact(*b));
         },
         {{revised(mariaB), revised(mariaA)}},
         JobKind::ExportFolder,
         [&](const JobProgress& end) {
             EXPECT_FALSE(blames(end)) << notesOf(end);
             EXPECT_EQ(mobile(u"+39 333 1111111")->UserID, 10005);
             EXPECT_EQ(jx::Utf16ToUtf8(mobile(u"+39 333 2222222")->Remark), "edited here");
             EXPECT_EQ(mobile(u"+39 333 2222222")->UserID, 0);
             std::string file;
             for (const auto& f : filesIn(folder_)) file += bytesOf(folder_ + "/" + f);
             const size_t note = file.find("NOTE:edited here");
             ASSERT_NE(note, std::string::npos) << file;
             // In Maria B's card: after her mobile, before the next card.
             const size_t b = file.find("+39 333 2222222");
             EXPECT_EQ(file.find("END:VCARD", b), file.find("END:VCARD", note));
         }},
        {"a number changed here, the phone re-exports with REV lines",
         {{kAnna, kBernd}},
         [&] { edit(u"Anna Berg", &TimContact::MPhone, u"+49 170 1111119"); },
         {{revised(kAnna), revised(kBernd)}},
         JobKind::ExportFolder,
         [&](const JobProgress& end) {
             EXPECT_FALSE(blames(end)) << notesOf(end);
             EXPECT_EQ(filesIn(folder_).size(), 1u);
             EXPECT_NE(
                 bytesOf(folder_ + "/" + filesIn(folder_)[0]).find("TEL;CELL:+49 170 1111119"),
                 std::string::npos);
         }},
        {"khard puts the e-mail addresses in order, one is edited here",
         {{"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:mail-1\r\nFN:Eva Mail\r\n"
           "EMAIL;TYPE=work:zed@example.org\r\nEMAIL;TYPE=home:abe@example.org\r\nEND:VCARD\r\n"}},
         [&] { edit(u"Eva Mail", &TimContact::Remark, u"edited here"); },
         {{"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:mail-1\r\nEMAIL;TYPE=home:abe@example.org\r\n"
           "EMAIL;TYPE=work:zed@example.org\r\nFN:Eva Mail\r\n" +
           rev + "END:VCARD\r\n"}},
         JobKind::ImportFolder,
         [&](const JobProgress& end) {
             EXPECT_FALSE(blames(end)) << notesOf(end);
             EXPECT_EQ(jx::Utf16ToUtf8(named(u"Eva Mail")->EMail), "zed@example.org");
             EXPECT_EQ(jx::Utf16ToUtf8(named(u"Eva Mail")->Remark), "edited here");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reversed ? ", files the other way round" : ""));
            fresh("match-" + std::to_string(++n));
            const size_t files = std::max(c.before.size(), c.after.size());
            auto write = [&](const std::vector<std::vector<std::string>>& layout) {
                for (const auto& f : filesIn(folder_)) fs::remove(folder_ + "/" + f);
                for (size_t i = 0; i < layout.size(); ++i) {
                    std::vector<std::string> cards = layout[i];
                    if (reversed) std::reverse(cards.begin(), cards.end());
                    std::string bytes;
                    for (const auto& card : cards) bytes += card;
                    const size_t at = reversed ? files - 1 - i : i;
                    put(folder_ + "/" + std::string(1, static_cast<char>('a' + at)) + ".vcf",
                        bytes);
                }
            };
            write(c.before);
            JobProgress first = run(JobKind::ImportFolder);
            ASSERT_EQ(first.failed, 0) << notesOf(first);
            c.here();
            write(c.after);
            c.check(run(c.job));
            // Settled: read and written again, nobody moves and nobody doubles.
            const size_t count = contacts().size();
            JobProgress again = run(JobKind::ImportFolder);
            EXPECT_FALSE(conflicts(again)) << notesOf(again);
            EXPECT_EQ(contacts().size(), count);
            EXPECT_EQ(run(JobKind::ExportFolder).failed, 0);
            EXPECT_EQ(filesIn(folder_).size(), c.after.size());
            c.check(run(JobKind::ImportFolder));
            handOver();
        }
    }
}

// khard rewrites its cards when it edits them: e-mail addresses sorted, lines reordered, a REV
// line. What it changed comes in; which address is the contact's does not move, and one
// edited here meanwhile replaces the address it was, in both orders of the files.
TEST_F(CardMatch, KhardsRewriteMovesNoAddressAndLosesNoEdit) {
    if (!haveKhard())
        GTEST_SKIP() << "khard is not installed (scripts/install-deps.sh installs it)";
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "files the other way round" : "files in order");
        fresh(reversed ? "khard-reversed" : "khard");
        const char* people[] = {"Eva", "Finn", "Gina"};
        for (int i = 0; i < 3; ++i) {
            const std::string n = people[i];
            const std::string lower = jx::Utf16ToUtf8(jx::AsciiLower(jx::Utf8ToUtf16(n)));
            put(folder_ + "/" + std::string(1, static_cast<char>('a' + (reversed ? 2 - i : i))) +
                    ".vcf",
                "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:k-" + lower + "\r\nFN:" + n +
                    " Sand\r\nN:Sand;" + n + ";;;\r\nEMAIL;TYPE=work:zz-" + lower +
                    "@work.example\r\nEMAIL;TYPE=home:aa-" + lower +
                    "@home.example\r\nNOTE:first\r\nEND:VCARD\r\n");
        }
        ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 3);
        ASSERT_EQ(jx::Utf16ToUtf8(named(u"Eva Sand")->EMail), "zz-eva@work.example");
        edit(u"Eva Sand", &TimContact::EMail, u"eva@new.example");
        for (const char* uid : {"k-eva", "k-finn", "k-gina"})
            khardEdit(uid, "Note: first", "Note: second");
        ASSERT_NE(bytesOf(folder_ + (reversed ? "/c.vcf" : "/a.vcf")).find("REV:"),
                  std::string::npos);
        JobProgress end = run(JobKind::ExportFolder);
        EXPECT_FALSE(blames(end)) << notesOf(end);
        EXPECT_EQ(end.failed, 0) << notesOf(end);
        EXPECT_EQ(jx::Utf16ToUtf8(named(u"Finn Sand")->EMail), "zz-finn@work.example");
        EXPECT_EQ(jx::Utf16ToUtf8(named(u"Gina Sand")->EMail), "zz-gina@work.example");
        EXPECT_EQ(jx::Utf16ToUtf8(named(u"Eva Sand")->EMail), "eva@new.example");
        EXPECT_EQ(jx::Utf16ToUtf8(named(u"Gina Sand")->Remark), "second");
        const std::string eva = bytesOf(folder_ + (reversed ? "/c.vcf" : "/a.vcf"));
        EXPECT_NE(eva.find("EMAIL;TYPE=work:eva@new.example"), std::string::npos) << eva;
        EXPECT_NE(eva.find("EMAIL;TYPE=home:aa-eva@home.example"), std::string::npos) << eva;
        // khard reads what was written, and a second round of both changes nothing.
        khardEdit("k-eva", "Note: second", "Note: third");
        end = run(JobKind::ImportFolder);
        EXPECT_FALSE(blames(end)) << notesOf(end);
        EXPECT_EQ(jx::Utf16ToUtf8(named(u"Eva Sand")->EMail), "eva@new.example");
        EXPECT_EQ(jx::Utf16ToUtf8(named(u"Eva Sand")->Remark), "third");
        EXPECT_EQ(contacts().size(), 3u);
        handOver();
    }
}

// Two people of one name whose only number is the family's landline: which card is whose
// cannot be told once the phone re-wrote them; nobody takes another's contact silently.
TEST_F(CardMatch, AmbiguousEvidenceIsNoMatchAndTheResultSaysWhy) {
    const std::string a =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Rossi;Maria;;;\r\nFN:Maria Rossi\r\nTEL;HOME:+39 06 "
        "1234567\r\nNOTE:the mother\r\nEND:VCARD\r\n";
    const std::string b =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Rossi;Maria;;;\r\nFN:Maria Rossi\r\nTEL;HOME:+39 06 "
        "1234567\r\nNOTE:the daughter\r\nEND:VCARD\r\n";
    put(folder_ + "/phone.vcf", a + b);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 2);
    auto mother = where([](const TimContact& c) { return c.Remark == u"the mother"; });
    ASSERT_EQ(mother.size(), 1u);
    mother[0]->UserID = 10005;
    ASSERT_TRUE(store_->UpdateContact(*mother[0]));
    // The phone writes both again, each with a new note.
    put(folder_ + "/phone.vcf", replaced(b, "the daughter", "the daughter, 17") +
                                    replaced(a, "the mother", "the mother, 45"));
    JobProgress end = run(JobKind::ImportFolder);
    EXPECT_EQ(end.succeeded, 2);
    EXPECT_NE(notesOf(end).find("fit more than one contact or card (Maria Rossi, Maria Rossi); "
                                "imported as a new contact, not merged"),
              std::string::npos)
        << notesOf(end);
    // The service number stays with the contact it was given to.
    auto withNumber = where([](const TimContact& c) { return c.UserID == 10005; });
    ASSERT_EQ(withNumber.size(), 1u);
    EXPECT_EQ(jx::Utf16ToUtf8(withNumber[0]->Remark), "the mother");

    // A card that names a contact by its id while that contact's own card is still there: a
    // contact of its own, and the result says whose id it carries.
    auto daughter = where([](const TimContact& c) { return c.Remark == u"the daughter, 17"; });
    ASSERT_EQ(daughter.size(), 1u);
    const std::string id = daughter[0]->EntryID;
    put(folder_ + "/copy.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + id +
                                   "\r\nFN:Maria Copy\r\nTEL:+39 06 1234567\r\nEND:VCARD\r\n");
    const size_t before = contacts().size();
    end = run(JobKind::ImportFolder);
    EXPECT_NE(notesOf(end).find("copy.vcf: its UID " + id +
                                " is the id of Maria Rossi, whose card is phone.vcf;"),
              std::string::npos)
        << notesOf(end);
    EXPECT_EQ(contacts().size(), before + 1);
    EXPECT_EQ(where([&id](const TimContact& c) { return c.EntryID == id; }).size(), 1u);
    EXPECT_EQ(where([](const TimContact& c) { return c.Remark == u"the daughter, 17"; }).size(),
              1u);
}

// An earlier version kept one state per contact, without its folder; the user had chosen a
// folder of their own. States whose card is in that folder are its own; the one whose card khard
// has changed since cannot be placed, so the first export merges and overwrites nothing.
TEST_F(CardMatch, StatesOfAnEarlierVersionKeepTheirFolderOrCountAsAbsent) {
    const std::string kept =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:old-1\r\nFN:Old Kept\r\nN:Kept;Old;;;\r\n"
        "TEL;TYPE=cell:+1 555 0101\r\nEND:VCARD\r\n";
    const std::string changed =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:old-2\r\nFN:Old Changed\r\nN:Changed;Old;;;\r\n"
        "EMAIL:old@example.org\r\nADR;TYPE=home:;;Home Street 1;Town;;12345;DE\r\n"
        "NOTE:from before\r\nEND:VCARD\r\n";
    folder_ = tmp_.str() + "/chosen";
    fs::create_directories(folder_);
    put(folder_ + "/kept.vcf", kept);
    put(folder_ + "/changed.vcf", changed);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 2);
    // Back to what the earlier version kept: one table, no folder.
    auto& db = store_->Connection();
    db.exec("drop table ContactCardState");
    db.exec(
        "create table ContactCardState (ContactID integer primary key, EntryID varchar(255), "
        "Fingerprint varchar(64), CardValues text)");
    db.exec("update AppParam set ParamValue = '1' where ParamName = 'ContactCardVer'");
    for (const auto& [file, card] :
         {std::pair{"kept.vcf", kept}, std::pair{"changed.vcf", changed}}) {
        auto item = ContactItemFromVCard(card);
        ASSERT_TRUE(item);
        auto c = where([&](const TimContact& t) { return t.EntryID == item->EntryID; });
        ASSERT_EQ(c.size(), 1u) << file;
        // Earlier versions kept the exact digest of the card's bytes.
        const std::string exact = vcard::ReadCards(card).cards.at(0).exact;
        std::string values;
        for (const auto& v : CardValues(*c[0])) {
            std::string u = jx::Utf16ToUtf8(v);
            values += std::to_string(u.size()) + ":" + u;
        }
        db.prepare("insert into ContactCardState values (?1, ?2, ?3, ?4)")
            .bind(1, c[0]->ContactID)
            .bind(2, c[0]->EntryID)
            .bind(3, exact)
            .bind(4, values)
            .run();
    }
    // Since then: khard changed one card's note, and the user edited both contacts here.
    const std::string khardChanged = replaced(changed, "from before", "newer, from khard");
    put(folder_ + "/changed.vcf", khardChanged);
    edit(u"Old Kept", &TimContact::Remark, u"edited here");
    edit(u"Old Changed", &TimContact::EMail, u"new@example.org");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.failed, 0) << notesOf(end);
    // Its state placed, the kept card takes the edit without a word.
    EXPECT_EQ(bytesOf(folder_ + "/kept.vcf"),
              replaced(kept, "END:VCARD", "NOTE:edited here\r\nEND:VCARD"));
    // Without one, khard's newer note stays and comes in; the e-mail address differs on both
    // sides, so the card's stays too, and the user is shown theirs. The home address is
    // nobody's e-mail.
    EXPECT_EQ(bytesOf(folder_ + "/changed.vcf"), khardChanged);
    EXPECT_EQ(jx::Utf16ToUtf8(named(u"Old Changed")->Remark), "newer, from khard");
    EXPECT_NE(
        notesOf(end).find("differs between the card and here: the card's "
                          "\"old@example.org\" is kept, \"new@example.org\" from here is not"),
        std::string::npos)
        << notesOf(end);
    // The default folder was never this user's: it has none of these states.
    EXPECT_TRUE(TCardStates(db, FolderKey(DefaultVCardFolder())).LoadAll().empty());
    handOver();
}

// Another program deletes one card, then later the last one: neither is written back, and the
// export says so each time; only a folder the export makes gets every contact.
TEST_F(CardMatch, DeletingTheLastCardBringsNothingBack) {
    put(folder_ + "/a.vcf", kDora);
    put(folder_ + "/b.vcf", kEmil);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 2);
    fs::remove(folder_ + "/a.vcf");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_NE(notesOf(end).find("Dora Alt: its card was removed by another program since it was "
                                "last read or written; nothing written"),
              std::string::npos)
        << notesOf(end);
    EXPECT_EQ(filesIn(folder_), std::vector<std::string>{"b.vcf"});
    fs::remove(folder_ + "/b.vcf");
    end = run(JobKind::ExportFolder);
    EXPECT_TRUE(filesIn(folder_).empty());
    EXPECT_NE(notesOf(end).find("Dora Alt: its card was removed"), std::string::npos)
        << notesOf(end);
    EXPECT_NE(notesOf(end).find("Emil Neu: its card was removed"), std::string::npos)
        << notesOf(end);
    // The folder itself removed: the export makes it anew, with every contact.
    fs::remove_all(folder_);
    end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 2);
    EXPECT_EQ(filesIn(folder_).size(), 2u);
}

// The card was written, but the contact could not be stored after it (a full disk, say): the
// export counts it as failed, not as succeeded with a refusal beside it.
TEST_F(CardMatch, ContactThatCannotBeStoredIsNoSuccess) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:stuck-1\r\nFN:Stuck "
        "Person\r\nTITLE:Old\r\nEND:VCARD\r\n";
    put(folder_ + "/stuck.vcf", card);
    put(folder_ + "/dora.vcf", kDora);
    ASSERT_EQ(run(JobKind::ImportFolder).succeeded, 2);
    // Another program changes the title: the export takes it into the contact.
    put(folder_ + "/stuck.vcf", replaced(card, "TITLE:Old", "TITLE:New"));
    store_->Connection().exec(
        "create trigger stuck before update on Contacts when new.DisplayAs = 'Stuck Person' "
        "begin select raise(abort, 'database or disk is full'); end");
    JobProgress end = run(JobKind::ExportFolder);
    EXPECT_EQ(end.succeeded, 1);
    EXPECT_EQ(end.failed, 1);
    int refused = 0;
    for (const auto& note : end.notes)
        if (note.refused) {
            ++refused;
            EXPECT_EQ(note.item, "Stuck Person");
        }
    EXPECT_EQ(refused, 1) << notesOf(end);
}

}  // namespace
}  // namespace ombrix::card_sync_test
