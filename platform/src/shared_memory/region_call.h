// A call through a connection's shared region that its handler took over
// (rux::host::TakeCurrentCall): the reply is written into the region and
// published by whichever thread answers, not by the connection's thread.
//
// One per connection, reused from call to call. Its states:
//
//   Idle ──take──▶ Taken ──Answer──▶ Answering ──▶ Idle
//                    │
//                    └──withdraw──▶ Gone   (the connection closes, or its
//                                           client calls again too early)
//
// The connection's thread takes it while it serves a call; the answer may
// come from any thread, at once or much later. A client may call again only
// after the reply: a request that finds the call still Taken breaks the
// protocol and closes the connection. Answer goes back to Idle before it
// publishes the reply sequence, so a request that follows the reply always
// finds it Idle. The object owns a share of the region, which stays mapped
// for a late answer after the connection has gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rux/host_services.h"
#include "shared_memory/mapped_region.h"

namespace rux::host::shm {

class RegionCall final : public TakenCall {
public:
    explicit RegionCall(std::shared_ptr<MappedRegion> region) : region_(std::move(region)) {}

    void* Response() override { return response_; }
    bool Answer(std::int32_t outcome) override;
    bool Open() const override { return state_.load(std::memory_order_acquire) == kTaken; }

    // The connection's thread, serving call `sequence` with the prepared
    // `response` of `capacity` bytes: takes the call over. False when it is
    // not Idle.
    bool Take(std::uint32_t sequence, const unsigned char* response, std::size_t capacity);

    // Before the connection's thread reads the next request: true when the
    // last call taken has been answered (waits while an answer is being
    // written); else withdraws it and returns false.
    bool SettledBeforeNext();

    // The connection is closing: a call not yet answered never will be.
    void Withdraw();

private:
    enum State : int { kIdle, kTaken, kAnswering, kGone };

    const std::shared_ptr<MappedRegion> region_;
    std::atomic<int> state_{kIdle};
    std::uint32_t sequence_ = 0;  // written by Take, read by Answer
    std::size_t capacity_ = 0;
    alignas(16) unsigned char response_[kMaxMessageSize] = {};
};

// Set by a connection's thread around a handler that may take its call.
// The connection's own share of the call is pointed at, not copied: a share
// is taken only when a handler takes the call.
struct CallBeingServed {
    const std::shared_ptr<RegionCall>* call;
    std::uint32_t sequence;
    const unsigned char* response;
    std::size_t capacity;
    bool taken;
};

// The call being served by this thread, or null; TakeCurrentCall reads it.
CallBeingServed*& CurrentCallOfThisThread();

}  // namespace rux::host::shm
