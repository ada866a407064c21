#include "watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

Watchdog::Watchdog(std::chrono::seconds limit)
    : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (stopped_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stderr, "watchdog: the test did not finish within %lld s\n",
                       static_cast<long long>(limit.count()));
          // No destructors: they might wait for the very thing that hangs.
          std::_Exit(124);
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

}  // namespace testing_support
