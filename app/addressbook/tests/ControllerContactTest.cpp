// The address book inside the real central controller: a call from a card
// dials, and a typed-number call ends with the question whose Yes opens an
// editor with the number.
#include <gtest/gtest.h>

#include "CenterRig.h"
#include "DemoLogin.h"
#include "FakeCallClient.h"
#include "RecordingViews.h"
#include "addressbook/AddressBook.h"

namespace ombrix::centertest {
namespace {

bool HasPart(const std::vector<std::string>& calls, const std::string& part) {
    for (const auto& c : calls)
        if (c.find(part) != std::string::npos) return true;
    return false;
}

TEST(ControllerAddressBook, CardCallsDialAndTypedCallsOfferANewContact) {
    testing::FakeCallClient client;
    RecordingViews views;
    views.answerYes = true;
    CenterRig::Options o;
    o.callClient = &client;
    o.adjust = [&views](TCenterController::Settings& s) { s.contactViews = &views; };
    CenterRig rig(o);
    TCenterController& c = *rig.controller;
    ASSERT_TRUE(c.Start());
    LogInAlice(c, client);
    ASSERT_TRUE(rig.WaitState(psReady));
    ASSERT_TRUE(rig.Pump([&] { return c.Contacts() != nullptr; }));

    // The address book's call menu entry of a card.
    client.ClearCalls();
    c.Contacts()->CallContact(0, "Anna", "13800001111");
    EXPECT_TRUE(HasPart(client.Calls(), "13800001111)"))
        << ::testing::PrintToString(client.Calls());
    EXPECT_EQ(c.CurrentParty().name, "Anna");
    const int32_t ended = 2;
    client.events(6, &ended, 4);
    ASSERT_TRUE(rig.Pump([&] { return c.State() != psCallingOut; }));
    rig.clock->Advance(std::chrono::seconds(6));
    ASSERT_TRUE(rig.WaitState(psReady));

    // A typed number, talked to and hung up: the question, then the editor with it.
    c.Options()->NotifyNewConntact = true;
    c.CallPanel().NumberChosen("13900002222");
    c.CallPanel().ReportDialClick();
    auto& phone = *c.Phone();
    phone.OnTalkStart(phone);
    phone.OnTalkEnd(phone, 18);
    ASSERT_EQ(views.asked.size(), 1u);
    EXPECT_EQ(views.asked[0], "13900002222");
    ASSERT_EQ(views.opened.size(), 1u);
    EXPECT_EQ(views.opened[0].second, EditorMode::New);
    EXPECT_EQ(views.opened[0].first->APhone, u"13900002222");
    EXPECT_EQ(views.opened[0].first->OwnerNuv, 10001);
}

}  // namespace
}  // namespace ombrix::centertest
