// What the stand-in plug-in saw; the test reads it through "FakeState".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parlovine/Parlovine.h"

struct FakeParam {
    int32_t id;
    std::vector<uint8_t> bytes;  // what the pointer showed (texts with their NUL)
    int32_t len;
};

struct FakePluginState {
    int inits = 0;
    int uninits = 0;
    parlovine::ParlovineInitRec rec{};
    std::string fontName, regBase;
    std::u16string appFolder, imageFolder;
    int32_t fontSize = 0;
    uint32_t treeColor = 0;
    void* resModuleCell = nullptr;
    std::vector<FakeParam> params;
    std::vector<std::pair<int32_t, int32_t>> events;  // type, len
    std::vector<uint32_t> receipts;                   // of the messages handed in
    std::vector<uint32_t> stamps;                     // their senders' stamps
    std::vector<std::pair<uint8_t, uint8_t>> states;
    std::vector<uint8_t> forces;
    uint8_t allow = 1;
    int refreshes = 0;
    std::vector<int32_t> infoChanged;
    std::u16string editResult;  // written back by TreeEdited when set
    std::u16string editSeen;
};

using TFakeState = FakePluginState* (*)();
