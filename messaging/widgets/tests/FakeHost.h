// A host for the library's tests: records what reaches its slots and keeps a
// tree of plain nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parlovine_model/ParlovineVar.h"

namespace parlovine::test {

struct FakeNode {
    FakeNode* parent = nullptr;
    std::u16string text;
};

struct SentFont {
    std::string name;
    uint16_t size;
    int32_t colour;
    uint8_t style;
};

struct StatusCall {
    uint8_t state;
    int32_t target;
    uint8_t reply;
};

class FakeHost {
public:
    static FakeHost& Get();
    void Reset();
    // Fills the init record's slots with this host's functions.
    void Fill(ParlovineInitRec& rec);

    std::mutex mutex;
    std::vector<std::u16string> logs;
    std::vector<StatusCall> status;
    std::vector<std::pair<uint8_t, int32_t>> answers;
    std::vector<std::tuple<int32_t, int32_t, uint8_t>> friendsAdded;
    std::vector<int32_t> statesReported;
    std::vector<std::unique_ptr<FakeNode>> nodes;
    std::map<int32_t, std::u16string> texts;
    std::atomic<int32_t> statusResult{0};
    int32_t createResult = 0;
    int sessionsCreated = 0;
    std::vector<std::pair<uint8_t, int32_t>> invites;  // session id's first byte, number
    std::vector<uint8_t> secedes;
    std::vector<std::pair<uint8_t, std::u16string>> sent;  // kind, text
    std::vector<SentFont> sentFonts;
    std::vector<std::string> calls;
    int treeClears = 0;

    std::vector<StatusCall> Status() {
        std::lock_guard l(mutex);
        return status;
    }
    bool HasLog(const std::u16string& prefix) {
        std::lock_guard l(mutex);
        for (auto& s : logs)
            if (s.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<FakeNode*> Live() {
        std::vector<FakeNode*> out;
        for (auto& n : nodes)
            if (n) out.push_back(n.get());
        return out;
    }
};

// Pages the plug-in handed to the browser, in order: tests install
// RecordOpen as the page opener.
inline std::vector<std::string> gOpened;
inline bool RecordOpen(const std::string& url) {
    gOpened.push_back(url);
    return true;
}

}  // namespace parlovine::test
