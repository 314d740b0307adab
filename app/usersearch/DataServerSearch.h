// The user search over the data-server calls that run on their own worker and
// answer on the main loop.
#pragma once

#include "dataserver/DataServerCalls.h"
#include "usersearch/UserSearch.h"

namespace ombrix {

class TDataServerSearch : public IUserSearchService {
public:
    // calls must outlive this object (both live for one login).
    explicit TDataServerSearch(dataserver::TDataServerCalls& calls) : calls_(calls) {}
    void SearchUsers(const dsproto::Array& criteria, int32_t page, Done done) override {
        calls_.SearchUsers(
            criteria, page,
            [done = std::move(done)](int32_t code, const dsproto::Table& rows, int32_t pageSize) {
                if (done) done(code, rows, pageSize);
            });
    }

private:
    dataserver::TDataServerCalls& calls_;
};

}  // namespace ombrix
