// The search asked of the data server on the calling thread and answered inside
// the call: for tools and tests that may wait on the network.
#pragma once

#include <utility>

#include "dataserver/DataClient.h"
#include "usersearch/UserSearch.h"

namespace ombrix {

class TBlockingSearch : public IUserSearchService {
public:
    // client must outlive this object.
    explicit TBlockingSearch(dataserver::TdmDataClient& client) : client_(client) {}
    void SearchUsers(const dsproto::Array& criteria, int32_t page, Done done) override {
        dsproto::Table rows;
        int32_t pageSize = 0;
        int32_t code = client_.SearchUsers(rows, criteria, page, pageSize);
        done(code, std::move(rows), pageSize);
    }

private:
    dataserver::TdmDataClient& client_;
};

}  // namespace ombrix
