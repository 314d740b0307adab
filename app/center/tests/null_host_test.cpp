/*
 * Checks that a NullMessagingHost stays not ready even after a connection is set, allows logout,
 * reports own state 0, takes an event, and returns the own name it was given.
 */
#include <gtest/gtest.h>

#include "center/Dialogs.h"
#include "center/MainView.h"
#include "center/MessagingHost.h"

namespace ombrix {
namespace {

TEST(NullMessagingHost, DoesNothingAndAllowsLogout) {
    NullMessagingHost host;
    EXPECT_FALSE(host.Ready());
    host.SetConnection({});
    EXPECT_FALSE(host.Ready());
    EXPECT_TRUE(host.BeforeLogout(false));
    EXPECT_EQ(host.OwnState(), 0);
    host.PutDoEvent(6, nullptr, 0);
    host.SetOwnName(u"Alice");
    EXPECT_EQ(host.OwnName(), u"Alice");
}

}  // namespace
}  // namespace ombrix
