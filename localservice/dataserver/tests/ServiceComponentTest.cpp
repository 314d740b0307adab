#include <gtest/gtest.h>
#include <unistd.h>

#include "dsproto/Codec.h"
#include "localdataserver/ServiceComponent.h"

using namespace localdataserver;
using namespace std::chrono_literals;

TEST(ServiceComponent, ServesTheConfiguredAccountsWithTheService) {
    auto parsed = localservice::ParseConfig(
        "[account]\nnumber = 10001\nalias = alice\npassword = alice\nname = Alice "
        "Demo\naccount_value = 100\n");
    ASSERT_TRUE(parsed.config) << parsed.error->Text();
    DataServerConfig cfg = FromServiceConfig(*parsed.config);
    ASSERT_EQ(cfg.accounts.size(), 1u);
    const std::string key = cfg.accounts[0].passwordKey;
    EXPECT_EQ(key.size(), 32u);

    localservice::LocalService service(*parsed.config);
    auto component = std::make_unique<DataServerComponent>(cfg, 0);
    DataServerComponent* ds = component.get();
    service.AddComponent(std::move(component));
    service.Start("127.0.0.1");
    ASSERT_NE(ds->Port(), 0);

    auto deadline = std::chrono::steady_clock::now() + 10s;
    int fd = dsproto::connectTo("127.0.0.1", ds->Port(), deadline);
    dsproto::writeFrame(fd,
                        dsproto::encode(dsproto::Value(dsproto::Array{
                            dsproto::Value(dsproto::kDownloadTable), dsproto::Value(10001),
                            dsproto::Value(key), dsproto::Value("NUVMYINFO")})),
                        deadline);
    dsproto::Value reply = dsproto::decode(dsproto::readFrame(fd, deadline));
    ::close(fd);
    ASSERT_EQ(reply.array()[0].asInt(), 0);
    EXPECT_EQ(reply.array()[2].table().cell(0, "UserName").asText(), "Alice Demo");
    EXPECT_EQ(reply.array()[2].table().cell(0, "Alias").asText(), "alice");
    service.Stop();
}
