// A real User.dat, synchronised from an in-process local data server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "appdb/UserData.h"
#include "dataserver/DataClient.h"
#include "localdataserver/DataServer.h"
#include "testsupport/TempDir.h"

namespace parlovine::test {

// One key shared by every demo account; SetUp also opens account 1001's database with it.
inline const std::string kKey = "0123456789abcdef0123456789abcdef";

// Builds a demo account with number n, the shared key and the given profile, which is moved in.
inline localdataserver::DemoAccount Account(int32_t n,
                                            std::map<std::string, dsproto::Value> profile) {
    localdataserver::DemoAccount a;
    a.number = n;
    a.passwordKey = kKey;
    a.profile = std::move(profile);
    return a;
}

// 1001 owns groups Friends(1), Work(2), Golf(5) and friends 1002 (Work) and 1003.
inline localdataserver::DataServerConfig DemoConfig() {
    using dsproto::Value;
    localdataserver::DataServerConfig c;
    auto owner = Account(1001, {{"UserName", Value("Owner")},
                                {"Alias", Value("me")},
                                {"Mobile", Value("555")},
                                {"PublishStyle", Value(0)}});
    owner.groups = {{1, "Friends"}, {2, "Work"}, {5, "Golf"}};
    owner.friends = {{1002, 2, "Bob"}, {1003, 1, "Carol"}};
    c.accounts.push_back(owner);
    // Only 1002 publishes with style 1; the owner and 1003 use 0.
    c.accounts.push_back(Account(
        1002, {{"Alias", Value("bob")}, {"PublishStyle", Value(1)}, {"Mobile", Value("222")}}));
    c.accounts.push_back(Account(1003, {{"Alias", Value("carol")}, {"PublishStyle", Value(0)}}));
    return c;
}

// The registry store is one per process: its folder is one per test binary,
// gone when the binary ends.
struct RegistryFolder {
    // The member folder is constructed before this body runs, so the variable names a folder that
    // already exists.
    RegistryFolder() { setenv("OMBRIX_CONFIG_DIR", folder.str().c_str(), 1); }
    ombrix::testsupport::TempDir folder{"parlovine-registry"};
};
// One inline instance per program, built during static initialisation, so the variable is set
// before any test runs.
inline RegistryFolder gRegistryFolder;

class UserDataFixture : public ::testing::Test {
protected:
    // Starting the server on port 0 lets the system choose a free port; the port it returns is the
    // one the client is given. The text, message box and caption hooks are stubs, so the client
    // needs no user interface. The database template is read from the file that
    // OMBRIX_USERDATA_TEMPLATE names at build time.
    void SetUp() override {
        scratch_.emplace("parlovine");
        dir_ = scratch_->str();
        port_ = server_.Start("127.0.0.1", 0);
        dataserver::TdmDataClient::Settings cs;
        cs.host = "127.0.0.1";
        cs.port = port_;
        cs.timeout = std::chrono::seconds(10);
        cs.text = [](int id) { return "text " + std::to_string(id); };
        cs.messageBox = [](const std::string&, const std::string&,
                           dataserver::TdmDataClient::BoxKind) {};
        cs.appCaption = [] { return std::string("Ombrix"); };
        appdb::TUserData::Settings s;
        s.homeFolder = dir_ + "/home";
        s.configDir = dir_ + "/cfg";
        s.templateScript = [] {
            std::ifstream in(OMBRIX_USERDATA_TEMPLATE);
            std::stringstream ss;
            ss << in.rdbuf();
            return std::optional<std::string>(ss.str());
        };
        s.text = [](int id) { return "Group " + std::to_string(id); };
        data_ = std::make_unique<appdb::TUserData>(std::move(s),
                                                   std::make_unique<dataserver::TdmDataClient>(cs));
        ASSERT_TRUE(data_->OpenUserDatabase(1001, kKey, true, true));
    }
    // Destroys in the reverse of SetUp's order: the user data and its client go before the server
    // stops, and the scratch folder is removed last.
    void TearDown() override {
        data_.reset();
        server_.Stop();
        scratch_.reset();
    }
    appdb::Database& Db() { return data_->Connection(); }
    void Exec(const std::string& sql) { Db().exec(sql); }

    // Held in an optional so SetUp can create it and TearDown can remove it after everything that
    // uses it has gone.
    std::optional<ombrix::testsupport::TempDir> scratch_;
    std::string dir_;
    localdataserver::DataServer server_{DemoConfig()};
    uint16_t port_ = 0;
    std::unique_ptr<appdb::TUserData> data_;
};

}  // namespace parlovine::test
