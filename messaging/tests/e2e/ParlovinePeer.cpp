// One user of the messaging plug-in in its own process, for end-to-end tests:
// the call client logs in to the local service, the user's database is
// synchronised from the local data server, and the plug-in runs on them with
// a small host. Steered line by line on stdin; reports on stdout.
//
//   parlovine_peer NUMBER PASSWORD DATAPORT
//   stdin:  state N | show ID | request ID TEXT | deny 0|1 | chat ID | send ID HEX |
//           transcript ID X | close ID | lang | captions ID | busy ID MS | group | invite ID |
//           sendraw HEX | sendgroup HEX | windows | burst ID N MS | pending ID | others ID |
//           holdstore | quit
//   With PARLOVINE_PEER_LINE set, events reach the plug-in as in the program: through the
//   line controller's queue thread; "holdstore" then stops that thread before it hands on
//   the next received message (a store that never finishes).
//   stdout: ready | event ID | dialog TEXT | friend ID STATE TEXT | added ID FLAG RESULT
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "appdb/UserData.h"
#include "callfacade/CallClient.h"
#include "dataserver/DataClient.h"
#include "foundation/Funbase.h"
#include "line/LineController.h"
#include "morvandel/Morvandel.h"
#include "parlovine_model/TextUtil.h"
#include "parlovine_widgets/AddFriendReqMsgBoxs.h"
#include "parlovine_widgets/ChatFrm.h"
#include "parlovine_widgets/ParlovineMain.h"
#include "platform/main_loop.h"

namespace {

using namespace parlovine;

std::mutex gOut;
void Print(const std::string& line) {
    std::lock_guard lock(gOut);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Node {
    Node* parent = nullptr;
    std::u16string text;
};
std::vector<std::unique_ptr<Node>> gNodes;
dataserver::TdmDataClient* gData = nullptr;

const std::map<int32_t, std::u16string> kTexts = {
    {4003, u"%d is already your friend."},
    {4004, u"The friend request to %d failed (%d)."},
    {4005, u"%d asks to add you as a friend: %s"},
    {4026, u"My friends"},
    {4027, u"Offline"},
    {4028, u"Appear offline"},
    {4029, u"Online"},
    {4030, u"Busy"},
    {4031, u"Be right back"},
    {4032, u"Away"},
    {4033, u"On the phone"},
    {4034, u"Free to chat"},
    {4035, u"Unknown"},
    {4081, u"Offline"},
    {4087, u"Accept"},
    {4088, u"Reject"},
    {4048, u"Chat with %s"},
    {4057, u"File"},
    {4062, u"Edit"},
    {4089, u"Details"},
    {4101, u"Press Enter to send."},
    {4093, u"The message failed."},
    {4095, u"This message has not been confirmed yet:%s%s"},
    {4113, u"This message was confirmed after all:%s%s"},
    {4114, u"Not confirmed."},
    {4117, u"Not delivered: no confirmation came within a day."}};

// The second language the user can switch to ("lang"): what a chat window shows.
const std::map<int32_t, std::u16string> kGerman = {{4048, u"Gespr\u00e4ch mit %s"},
                                                   {4057, u"Datei"},
                                                   {4062, u"Bearbeiten"},
                                                   {4101, u"Zum Senden Enter dr\u00fccken."}};
bool gGerman = false;

int32_t PeerLangStr(int32_t id, char16_t* buf, int32_t chars) {
    auto it = kTexts.find(id);
    std::u16string t = it == kTexts.end() ? std::u16string() : it->second;
    if (auto de = kGerman.find(id); gGerman && de != kGerman.end()) t = de->second;
    int32_t n = std::min<int32_t>(static_cast<int32_t>(t.size()), chars - 1);
    std::copy_n(t.data(), n, buf);
    buf[n] = 0;
    return static_cast<int32_t>(t.size());
}
void Log(int32_t, const char16_t* text) {
    if (std::getenv("PARLOVINE_PEER_LOG"))
        std::fprintf(stderr, "%s\n", jx::Utf16ToUtf8(text).c_str());
}
void* AddChild(void*, void* parent, const char16_t* text) {
    gNodes.push_back(std::make_unique<Node>(Node{static_cast<Node*>(parent), text}));
    return gNodes.back().get();
}
void Clear(void*) {
    gNodes.clear();
}
void DeleteNode(void*, void* node) {
    for (auto& n : gNodes)
        if (n.get() == node) n->text = u"<deleted>";
}
void SetText(void* node, const char16_t* text) {
    static_cast<Node*>(node)->text = text;
}
void SetLabel(void* label, const char16_t* text) {
    static_cast<QLabel*>(label)->setText(QString::fromStdU16String(text));
}
void FriendAdded(int32_t id, int32_t group, uint8_t flag) {
    int rc = gData ? gData->AddFriend(id, group, flag != 0) : -1;
    Print("added " + std::to_string(id) + " " + std::to_string(flag) + " " + std::to_string(rc));
}

int32_t gNumber = 0;  // this user's
uint8_t gKey[16] = {};

// "busy ID MS": the window thread is held up MS ms whenever event ID comes, as a slow
// machine's would be while the call client goes on receiving.
std::atomic<int32_t> gBusyEvent{0};
std::atomic<int> gBusyMs{0};

// Line mode: the program's line controller, and whether it stops before storing.
std::unique_ptr<ombrix::TimLineController> gLine;
std::atomic<bool> gHoldStore{false};

void Arrived(int32_t id) {
    Print("event " + std::to_string(id));
    if (gLine && id == CE_ChatMessage && gHoldStore.load()) {
        Print("holding");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (id == gBusyEvent.load()) {
        const int ms = gBusyMs.load();
        platform::MainLoop().PostTask(
            [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    }
}
// A received message with the call client's receipt, handed in as the program's host does.
void OnMessage(const void* data, int32_t len, uint32_t receipt) {
    Arrived(CE_ChatMessage);
    TChatMessageDelivery delivery{};
    if (data && len == int32_t(sizeof(TChatMessageStamped))) {
        TChatMessageStamped stamped;
        std::memcpy(&stamped, data, sizeof stamped);
        delivery.Message = stamped.Message;
        delivery.Tick = stamped.Tick;
    } else if (data && len == int32_t(sizeof delivery.Message)) {
        std::memcpy(&delivery.Message, data, sizeof delivery.Message);
    }
    delivery.Receipt = receipt;
    PutDoEvent(CE_ChatMessage, &delivery, int32_t(sizeof delivery));
}
void OnEvent(int32_t id, const void* data, int32_t len) {
    Arrived(id);
    // Event 1 is the program's own record; the call client's is not forwarded.
    if (id == 1) {
        int32_t number = 0;
        if (data && len >= 4) std::memcpy(&number, data, 4);
        platform::MainLoop().PostTask([number] {
            TLoginInfo info{};
            info.Number = number;
            PutDoEvent(1, &info, sizeof info);
        });
        return;
    }
    PutDoEvent(id, data, len);
}
bool OnForward(int32_t id, const void* data, int32_t len, uint32_t receipt) {
    if (receipt)
        OnMessage(data, len, receipt);
    else
        OnEvent(id, data, len);
    return true;
}
void OnLog(int32_t, const char* text) {
    if (std::getenv("PARLOVINE_PEER_LOG")) std::fprintf(stderr, "morvandel: %s\n", text);
}

std::string Hex(const std::string& s) {
    return jx::BytesToHex(s.data(), s.size());
}

std::string FromHex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// A session made straight through the call client (a group this user started).
uint8_t gGroup[16] = {};

// Sends "m0".."m<n-1>" to a friend's window one every `ms`, as typed.
void Burst(int32_t id, int n, int ms) {
    auto* timer = new QTimer();
    auto next = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, next, id, n] {
        auto s = Manager() ? Manager()->FindSessionByPeer(id) : nullptr;
        if (*next >= n || !s || !s->ChatWindow) {
            Print("ok burst " + std::to_string(*next));
            timer->stop();
            timer->deleteLater();
            return;
        }
        s->ChatWindow->SendMessageText(u"m" + ToText((*next)++), false);
    });
    timer->start(ms);
}

void Command(const std::string& line, QApplication& app) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "state") {
        int s = 0;
        in >> s;
        ChangeState(static_cast<uint8_t>(s), 1);
        Print("ok state " + std::to_string(s));
    } else if (cmd == "show") {
        int32_t id = 0;
        in >> id;
        TChatMgmt* m = Manager();
        auto f = m ? m->Friends().Find(id) : nullptr;
        if (!f) {
            Print("friend " + std::to_string(id) + " none");
            return;
        }
        std::u16string text = f->Node ? static_cast<Node*>(f->Node)->text : u"<no node>";
        Print("friend " + std::to_string(id) + " " + std::to_string(f->State.load()) + " " +
              jx::Utf16ToUtf8(text));
    } else if (cmd == "request") {
        int32_t id = 0;
        in >> id;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        std::u16string text = jx::Utf8ToUtf16(rest);
        Print("result request " + std::to_string(JX_AddAsFriendReq(id, text.c_str())));
    } else if (cmd == "deny") {
        int v = 0;
        in >> v;
        uint8_t b = static_cast<uint8_t>(v);
        SetParams(kParamDenyAddFriend, &b, 1);
        Print("ok deny");
    } else if (cmd == "chat") {
        int32_t id = 0;
        in >> id;
        if (Manager()) Manager()->OpenChatWithSelected(id);
        Print("ok chat");
    } else if (cmd == "send" || cmd == "transcript") {
        int32_t id = 0;
        std::string hex;
        in >> id >> hex;
        auto s = Manager() ? Manager()->FindSessionByPeer(id) : nullptr;
        if (!s || !s->ChatWindow) {
            Print("error no window " + std::to_string(id));
            return;
        }
        if (cmd == "send") {
            s->ChatWindow->SendMessageText(jx::Utf8ToUtf16(FromHex(hex)), false);
            Print("ok send");
        } else {
            Print("transcript " + Hex(s->ChatWindow->Transcript()->toPlainText().toStdString()));
        }
    } else if (cmd == "close") {
        int32_t id = 0;
        in >> id;
        auto s = Manager() ? Manager()->FindSessionByPeer(id) : nullptr;
        if (s && s->ChatWindow) s->ChatWindow->close();
        Print("ok close");
    } else if (cmd == "group") {
        Print("result group " + std::to_string(JX_CreateSession(gGroup)));
    } else if (cmd == "invite") {
        int32_t id = 0;
        in >> id;
        Print("result invite " + std::to_string(JX_InviteFriend(gGroup, id)));
    } else if (cmd == "sendraw") {
        std::string hex;
        in >> hex;
        const std::u16string text = jx::Utf8ToUtf16(FromHex(hex));
        Print("result sendraw " +
              std::to_string(JX_SendChatMessage(gGroup, 1, 0, 1, "Sans", 10, 0, 0, text.c_str())));
    } else if (cmd == "sendgroup") {
        std::string hex;
        in >> hex;
        for (TfrmChat* w : Manager() ? Manager()->Windows() : std::vector<TfrmChat*>{}) {
            if (!w->Session() || w->Session()->MemberCount < 3) continue;
            w->SendMessageText(jx::Utf8ToUtf16(FromHex(hex)), false);
            Print("ok sendgroup");
            return;
        }
        Print("error no group window");
    } else if (cmd == "holdstore") {
        gHoldStore = true;
        Print("ok holdstore");
    } else if (cmd == "busy") {
        int32_t id = 0;
        int ms = 0;
        in >> id >> ms;
        gBusyMs = ms;
        gBusyEvent = id;
        Print("ok busy");
    } else if (cmd == "lang") {
        gGerman = true;
        SetParams(kParamLangStr, reinterpret_cast<void*>(&PeerLangStr), 0);
        Print("ok lang");
    } else if (cmd == "captions") {
        int32_t id = 0;
        in >> id;
        auto s = Manager() ? Manager()->FindSessionByPeer(id) : nullptr;
        if (!s || !s->ChatWindow) {
            Print("error no window " + std::to_string(id));
            return;
        }
        // Title and File and Edit menus, as the window shows them now.
        TfrmChat* w = s->ChatWindow;
        std::string out = "captions " + w->windowTitle().toStdString();
        for (const char* name : {"mnuFile", "mnuEdit"})
            if (auto* m = w->findChild<QMenu*>(name)) out += "|" + m->title().toStdString();
        Print(out);
    } else if (cmd == "windows") {
        Print("windows " + std::to_string(Manager() ? Manager()->Windows().size() : 0));
    } else if (cmd == "burst") {
        int32_t id = 0;
        int n = 0, ms = 10;
        in >> id >> n >> ms;
        Burst(id, n, ms);
    } else if (cmd == "pending") {
        int32_t id = 0;
        in >> id;
        auto s = Manager() ? Manager()->FindSessionByPeer(id) : nullptr;
        if (!s || !s->ChatWindow) {
            Print("pending none");
            return;
        }
        const TChatSession& m = s->ChatWindow->Model();
        Print("pending " + std::to_string(m.Held() + m.Unanswered()));
    } else if (cmd == "outbox") {
        // Sent messages waiting for a confirmation, over every friend.
        Print("outbox " + std::to_string(Manager() ? Manager()->Outbox().Size() : 0));
    } else if (cmd == "unanswered") {
        // Over every window: what was sent and has no answer yet.
        size_t n = 0;
        if (Manager())
            for (const TfrmChat* w : Manager()->Windows()) n += w->Model().Unanswered();
        Print("unanswered " + std::to_string(n));
    } else if (cmd == "others") {
        // The members other than this user still in the window's session, as the window
        // knows them.
        int32_t id = 0;
        in >> id;
        auto s = Manager() ? Manager()->FindSessionByPeer(id) : nullptr;
        int others = 0;
        for (int i = 0; s && i < s->MemberCount; ++i) {
            const auto& m = s->Members[static_cast<size_t>(i)];
            others += m.Id != gNumber && m.Flag == parlovine::kMemberIn;
        }
        Print("others " + std::to_string(id) + " " + std::to_string(others));
    } else if (cmd == "relogin") {
        // As the program does some time after its link dropped.
        Print("result login " +
              std::to_string(JX_RASLogin2(0, nullptr, 0, 60, gNumber, gKey, nullptr)));
    } else if (cmd == "quit") {
        app.quit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: parlovine_peer NUMBER PASSWORD DATAPORT\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int32_t number = std::atoi(argv[1]);
    gNumber = number;
    const std::string password = argv[2];
    uint8_t key[16];
    JX_ConvertKey(password.data(), key, static_cast<int32_t>(password.size()));
    std::string hexKey;
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : key) {
        hexKey += hex[b >> 4];
        hexKey += hex[b & 15];
    }

    platform::MainLoop().BindToCurrentThread();
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [] { platform::MainLoop().ProcessPending(); });
    pump.start(5);

    // The user's database, synchronised at open.
    dataserver::TdmDataClient::Settings cs;
    cs.host = "127.0.0.1";
    cs.port = static_cast<uint16_t>(std::atoi(argv[3]));
    cs.timeout = std::chrono::seconds(10);
    cs.text = [](int id) { return "text " + std::to_string(id); };
    cs.messageBox = [](const std::string&, const std::string&, dataserver::TdmDataClient::BoxKind) {
    };
    cs.appCaption = [] { return std::string("Ombrix"); };
    auto client = std::make_unique<dataserver::TdmDataClient>(cs);
    gData = client.get();
    appdb::TUserData::Settings us;
    us.homeFolder = std::getenv("HOME");
    us.configDir = std::string(std::getenv("XDG_CONFIG_HOME"));
    us.templateScript = [] {
        std::ifstream in(OMBRIX_USERDATA_TEMPLATE);
        std::stringstream ss;
        ss << in.rdbuf();
        return std::optional<std::string>(ss.str());
    };
    us.text = [](int id) { return "Group " + std::to_string(id); };
    appdb::TUserData data(std::move(us), std::move(client));
    if (!data.OpenUserDatabase(number, hexKey, true, true)) {
        Print("error database");
        return 1;
    }

    auto label = std::make_unique<QLabel>();
    label->setObjectName("lblState");
    ParlovineInitRec rec{};
    // A widget, but no tree view: this host keeps its own nodes.
    auto tree = std::make_unique<QWidget>();
    rec.Controls.FriendTree = tree.get();
    rec.Controls.StateLabel = label.get();
    rec.Params[kParamLangStr] = reinterpret_cast<void*>(&PeerLangStr);
    rec.Funcs[kSlotLog] = reinterpret_cast<void*>(&Log);
    rec.Funcs[kSlotTreeAddChild] = reinterpret_cast<void*>(&AddChild);
    rec.Funcs[kSlotTreeClear] = reinterpret_cast<void*>(&Clear);
    rec.Funcs[kSlotTreeDeleteNode] = reinterpret_cast<void*>(&DeleteNode);
    rec.Funcs[kSlotSetNodeText] = reinterpret_cast<void*>(&SetText);
    rec.Funcs[kSlotSetLabelCaption] = reinterpret_cast<void*>(&SetLabel);
    rec.Funcs[kSlotFriendAdded] = reinterpret_cast<void*>(&FriendAdded);
    rec.Funcs[kSlotAddAsFriendReq] = reinterpret_cast<void*>(&JX_AddAsFriendReq);
    rec.Funcs[kSlotAnswerAddAsFriendReq] = reinterpret_cast<void*>(&JX_AnswerAddAsFriendReq);
    rec.Funcs[kSlotStatusNotify] = reinterpret_cast<void*>(&JX_StatusNotify);
    rec.Funcs[kSlotCreateSession] = reinterpret_cast<void*>(&JX_CreateSession);
    rec.Funcs[kSlotInviteFriend] = reinterpret_cast<void*>(&JX_InviteFriend);
    rec.Funcs[kSlotSecedeSession] = reinterpret_cast<void*>(&JX_SecedeSession);
    rec.Funcs[kSlotSendChatMessage] = reinterpret_cast<void*>(&JX_SendChatMessage);
    rec.Funcs[kSlotSendFile] = reinterpret_cast<void*>(&JX_SendFile);
    rec.Funcs[kSlotChatMessageStored] = reinterpret_cast<void*>(&JX_ChatMessageStored);
    rec.Funcs[kSlotSendChatMessageAs] = reinterpret_cast<void*>(&JX_SendChatMessageAs);
    // Messages not confirmed go again this often while their peer is online.
    if (const char* ms = std::getenv("PARLOVINE_PEER_RESEND_MS")) {
        TChatMgmt::Options options;
        options.resendEvery = std::chrono::milliseconds(std::atoi(ms));
        SetManagerOptions(options);
    }
    Init(nullptr, &rec);
    SetParams(kParamConnection, data.Connection().handle(), 8);
    SetParams(kParamPasswordKey, hexKey.c_str(), 32);
    const std::string folder =
        std::filesystem::path(data.DatabaseFile(number)).parent_path().string() + "/";
    const std::u16string folder16 = jx::Utf8ToUtf16(folder);
    SetParams(kParamUserFolder, folder16.c_str(), 0);
    Print("folder " + folder);

    // The request dialog is answered by the peer itself, reporting what it showed.
    QTimer dialogs;
    QObject::connect(&dialogs, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<TfrmAddFriendMsg*>(w);
            if (d == nullptr || !d->isVisible()) continue;
            Print("dialog " + d->labCaption()->text().toStdString() + " plain " +
                  std::to_string(d->labCaption()->textFormat() == Qt::PlainText));
            d->findChild<QPushButton*>("btnAccept")->click();
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            Print("box " + box->text().toStdString());
            box->accept();
        }
    });
    dialogs.start(20);

    platform::Handle lineTarget{};
    if (gLine == nullptr && std::getenv("PARLOVINE_PEER_LINE")) {
        // As the program does: the line thread hands every event but the login on; the
        // login reaches the plug-in as the program's own record.
        lineTarget = platform::CreateMessageTarget([number](const platform::Message& m) {
            if (m.id == ombrix::LINE_MSG_LOGIN_SUCCESS) OnEvent(1, &number, sizeof number);
            return platform::LResult{0};
        });
        gLine = std::make_unique<ombrix::TimLineController>(
            ombrix::MorvandelCallClient(), [] { return ombrix::psOffline; },
            [](uint8_t, const std::string& t) { OnLog(0, t.c_str()); }, lineTarget);
        gLine->SetForwardHandler(&OnForward);
    } else {
        // Events reach the plug-in inside the call client's callback here.
        JX_SetChatMessageProc(&OnMessage);
        JX_ClientCallInit(&OnEvent, &OnLog);
    }
    std::memcpy(gKey, key, sizeof gKey);
    Print("result login " + std::to_string(JX_RASLogin2(0, nullptr, 0, 60, number, key, nullptr)));

    std::thread reader([&app] {
        std::string line;
        while (std::getline(std::cin, line)) {
            platform::MainLoop().PostTask([line, &app] { Command(line, app); });
            if (line == "quit") return;
        }
        platform::MainLoop().PostTask([&app] { app.quit(); });
    });
    Print("ready");
    app.exec();
    reader.join();
    Uninit();
    JX_RASLogout();
    if (gLine) {
        gLine.reset();
        platform::DestroyMessageTarget(lineTarget);
    } else {
        JX_ClientCallUninit();
    }
    gData = nullptr;
    return 0;
}
