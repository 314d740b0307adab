// Records what a contact job reports; a test waits for its end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "contactio/ImportExport.h"

namespace ombrix::contactio_tests {

struct Recorder {
    void operator()(const JobProgress& p) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(p);
        if (p.event == JobProgress::Event::End) cv.notify_all();
    }
    JobProgress waitEnd() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] {
            return !events.empty() && events.back().event == JobProgress::Event::End;
        });
        return events.back();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<JobProgress> events;
};

}  // namespace ombrix::contactio_tests
