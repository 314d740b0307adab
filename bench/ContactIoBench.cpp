// Contact import and export against the vCard folder as a phone's "export
// all" leaves it (every card in one file) and as a folder address book keeps
// it (one file per card), for 1,250, 2,500 and 5,000 cards: the import into an
// empty address book, an export with nothing changed, and an export after 10
// contacts were edited. Each job runs as the worker runs it, on the scratch
// user database. Prints wall and CPU time per row and per 1,000 cards, so that
// the rows show whether the cost grows with the cards or faster.
// Goal: each job under 3 s for 5,000 cards on an idle machine. Then the peak
// memory of the import and of an export with an edit for one card with a 40 MB
// photo, on one line and folded (goal: a few MB above the start, the same for both). And the
// merge of 1,000 to 5,000 cards with a tenth changed on both sides (mergeRows).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ScratchUserData.h"
#include "appdb/Database.h"
#include "appdb/UserAccount.h"
#include "appdb/UserData.h"
#include "contactio/ImportExport.h"
#include "foundation/Funbase.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kOwner = 5550099;

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string card(int i) {
    std::string n = std::to_string(i);
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bench-" + n + "\r\nFN:Person " + n + "\r\nN:" + n +
           ";Person;;;\r\nTEL;TYPE=cell:+49 170 " + std::to_string(1000000 + i) +
           "\r\nEMAIL:person" + n + "@example.org\r\nEND:VCARD\r\n";
}

void makeFolder(const std::string& dir, int cards, bool oneFile) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (oneFile) {
        std::ofstream f(dir + "/all.vcf", std::ios::binary);
        for (int i = 0; i < cards; ++i) f << card(i);
        return;
    }
    for (int i = 0; i < cards; ++i)
        std::ofstream(dir + "/" + std::to_string(i) + ".vcf", std::ios::binary) << card(i);
}

struct Row {
    double wall = 0, cpu = 0;
    int32_t ok = 0, failed = 0;
};

template <typename Helper>
Row runJob(ombrix::TContactsDB& store, const std::string& dir) {
    std::atomic<bool> cancel{false};
    ombrix::JobProgress end;
    Helper helper(
        store,
        [&end](const ombrix::JobProgress& p) {
            if (p.event == ombrix::JobProgress::Event::End) end = p;
        },
        cancel, ombrix::VCardFolderOpener(dir));
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    helper.Run({});
    Row r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpuSeconds() - cpu0;
    r.ok = end.succeeded;
    r.failed = end.failed;
    return r;
}

void print(const char* layout, int cards, const char* job, const Row& r) {
    std::printf("%-14s %6d  %-26s %8.3f s %8.3f s CPU %8.3f s/1000  ok %d failed %d\n", layout,
                cards, job, r.wall, r.cpu, r.wall * 1000 / cards, r.ok, r.failed);
    std::fflush(stdout);
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in MB.
double statusMb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// The peak from here on (the kernel forgets the one before).
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One card with a 40 MB photo, on one line or folded as 3.0 writers fold it: what the
// import and an export with an edit of that card take at their peak.
void photoPeaks() {
    std::printf("%-14s %-26s %10s %14s\n", "photo 40 MB", "job", "peak", "above start");
    for (bool folded : {false, true}) {
        ombrix::testsupport::TempDir tmp("contactio-bench-photo");
        auto settings =
            ombrix::testsupport::ScratchUserData(tmp.str(), [](int) { return std::string(); });
        appdb::TUserData data(settings, nullptr);
        if (!data.OpenUserDatabase(kOwner, "", true, false)) return;
        data.InsertDefaultGroups();
        ombrix::TContactsDB store(kOwner, data.Connection(), {});
        const std::string dir = tmp.str() + "/contacts";
        fs::create_directories(dir);
        {
            std::ofstream f(dir + "/photo.vcf", std::ios::binary);
            f << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:photo\r\nFN:Big Photo\r\n"
                 "PHOTO;ENCODING=b;TYPE=JPEG:";
            const std::string piece =
                folded ? std::string(74, 'Q') + "\r\n " : std::string(74, 'Q');
            for (int i = 0; i < 40 * 1024 * 1024 / 74; ++i) f << piece;
            f << "Q\r\nEND:VCARD\r\n";
        }
        const char* layout = folded ? "folded" : "one line";
        auto measure = [&](const char* job, auto&& run) {
            resetPeak();
            double start = statusMb("VmRSS:");
            Row r = run();
            double peak = statusMb("VmHWM:");
            std::printf("%-14s %-26s %7.1f MB %11.1f MB  ok %d failed %d\n", layout, job, peak,
                        peak - start, r.ok, r.failed);
            std::fflush(stdout);
        };
        measure("import", [&] { return runJob<ombrix::TImportOutlookHelper>(store, dir); });
        ombrix::ContactList list;
        store.LoadContacts(list);
        for (auto& c : list) {
            c->MPhone = u"+49 170 0000000";
            store.UpdateContact(*c);
        }
        measure("export, 1 edit", [&] { return runJob<ombrix::TExportOutlookHelper>(store, dir); });
    }
}

// 500 of every 5,000 contacts changed on both sides since the last export (here the remark,
// in the card the e-mail address, as another address book rewrites it), then the export that
// merges them: time and peak memory for 1,000, 2,500 and 5,000 cards, beside an export with
// nothing changed (goal: linear, and at most twice that one's time).
void mergeRows() {
    std::printf("%-14s %6s  %-26s %10s %14s %14s %12s\n", "merge", "cards", "job", "wall", "cpu",
                "wall per 1000", "peak above");
    for (int cards : {1000, 2500, 5000}) {
        ombrix::testsupport::TempDir tmp("contactio-bench-merge");
        auto settings =
            ombrix::testsupport::ScratchUserData(tmp.str(), [](int) { return std::string(); });
        appdb::TUserData data(settings, nullptr);
        if (!data.OpenUserDatabase(kOwner, "", true, false)) return;
        data.InsertDefaultGroups();
        ombrix::TContactsDB store(kOwner, data.Connection(), {});
        const std::string dir = tmp.str() + "/contacts";
        makeFolder(dir, cards, false);
        runJob<ombrix::TImportOutlookHelper>(store, dir);
        auto measured = [&](const char* job) {
            resetPeak();
            double start = statusMb("VmRSS:");
            Row r = runJob<ombrix::TExportOutlookHelper>(store, dir);
            double above = statusMb("VmHWM:") - start;
            std::printf(
                "%-14s %6d  %-26s %8.3f s %8.3f s CPU %8.3f s/1000 %9.1f MB  ok %d failed "
                "%d\n",
                "one file each", cards, job, r.wall, r.cpu, r.wall * 1000 / cards, above, r.ok,
                r.failed);
            std::fflush(stdout);
        };
        measured("export, nothing changed");
        ombrix::ContactList list;
        store.LoadContacts(list);
        const int changed = cards / 10;
        {
            appdb::Transaction t(data.Connection());
            for (int i = 0; i < changed && i < static_cast<int>(list.size()); ++i) {
                auto& c =
                    *list[static_cast<size_t>(i) * list.size() / static_cast<size_t>(changed)];
                c.Remark = u"changed here";
                store.UpdateContact(c);
            }
            t.commit();
        }
        for (int i = 0; i < cards; i += 10) {
            std::string text = card(i);
            const std::string mail = "person" + std::to_string(i) + "@example.org";
            text.replace(text.find(mail), mail.size(),
                         "changed" + std::to_string(i) + "@example.net");
            std::ofstream(dir + "/" + std::to_string(i) + ".vcf",
                          std::ios::binary | std::ios::trunc)
                << text;
        }
        measured("export, 10% on both sides");
    }
}

}  // namespace

int main() {
    // First, while the process is small.
    photoPeaks();
    std::printf("\n");
    mergeRows();
    std::printf("\n");
    std::printf("%-14s %6s  %-26s %10s %14s %14s\n", "layout", "cards", "job", "wall", "cpu",
                "wall per 1000");
    for (bool oneFile : {true, false}) {
        for (int cards : {1250, 2500, 5000}) {
            ombrix::testsupport::TempDir tmp("contactio-bench");
            auto settings =
                ombrix::testsupport::ScratchUserData(tmp.str(), [](int) { return std::string(); });
            appdb::TUserData data(settings, nullptr);
            if (!data.OpenUserDatabase(kOwner, "", true, false)) return 1;
            data.InsertDefaultGroups();
            ombrix::TContactsDB store(kOwner, data.Connection(), {});
            const std::string dir = tmp.str() + "/contacts";
            makeFolder(dir, cards, oneFile);
            const char* layout = oneFile ? "one file" : "one file each";
            print(layout, cards, "import", runJob<ombrix::TImportOutlookHelper>(store, dir));
            print(layout, cards, "export, nothing changed",
                  runJob<ombrix::TExportOutlookHelper>(store, dir));
            ombrix::ContactList list;
            store.LoadContacts(list);
            for (size_t i = 0; i < 10 && i < list.size(); ++i) {
                auto& c = *list[i * list.size() / 10];
                c.Remark = u"edited " + jx::Utf8ToUtf16(std::to_string(i));
                store.UpdateContact(c);
            }
            print(layout, cards, "export, 10 edits",
                  runJob<ombrix::TExportOutlookHelper>(store, dir));
        }
    }
    return 0;
}
