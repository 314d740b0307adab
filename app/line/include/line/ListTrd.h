// The program's queue thread: works off a first-in first-out queue of items,
// one at a time, on its own thread. It sleeps on a condition while the queue is
// empty, with no timer: an idle program does not wake up for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "foundation/JxSysUtils.h"

namespace ombrix {

struct TListItem {
    virtual ~TListItem() = default;
};

class TListTrd : public jx::TJxThread {
public:
    explicit TListTrd(jx::TLogMethod log = {});
    ~TListTrd() override;

    // Any thread.
    void Add(std::unique_ptr<TListItem> item);
    // Hands every queued item, last to first, to RemoveData.
    void Clear();
    size_t Count() const;

protected:
    void Execute() override;
    virtual void DoData(TListItem& item) = 0;
    // Frees the item; descendants release what the item refers to.
    virtual void RemoveData(std::unique_ptr<TListItem> item) { item.reset(); }
    // Ends and joins the thread; descendants call it first in their destructor.
    void StopThread();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<TListItem>> queue_;
};

}  // namespace ombrix
