// The bus core when an allocation fails: every operation is run once for
// each allocation it makes, with exactly that allocation failing, and the
// tables must come out consistent, a failed operation must have changed
// nothing, and everything must still be deliverable and removable. The
// operations that release waits must not allocate at all.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/bus_core.h"
#include "counting_allocator.h"
#include "watchdog.h"

namespace message_bus::service {
namespace {

using testing_support::AllocationCounter;
using testing_support::AllocationFailure;

constexpr OwnerId kOwner = 1;
constexpr std::size_t kFirstRoom = 16;  // what a queue's first growth makes room for

BusStatus Take(BusCore& core, std::int64_t subscriberId) {
    std::array<char, 1024> topic{};
    std::int64_t bundleId = 0;
    return core.Wait(subscriberId, topic, bundleId);
}

// A core with a publisher, two active subscribers and a pending registration
// of one owner. Subscriber `b`'s queue is exactly full of its first room, so
// the next push to it must grow the queue, while `a` has no room yet.
struct World {
    BusCore core{BusSettings{1000}};
    std::int64_t publisher = 0;
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t pending = 0;

    World() {
        std::int64_t side = 0;
        Check(core.RegisterPublisher(kOwner, "old", publisher));
        Check(core.RegisterPublisher(kOwner, "side", side));
        a = Subscribe({"old"});
        b = Subscribe({"old", "side"});
        Check(core.RegisterSubscriber(kOwner, "pending", pending));
        for (const char* topic : {"old", "new1", "new2"}) Check(core.Subscribe(pending, topic));
        for (std::size_t i = 0; i < kFirstRoom; ++i) Check(core.Push(side, 1));
    }

    std::int64_t Subscribe(const std::vector<std::string>& topics) {
        std::int64_t registration = 0;
        std::int64_t id = 0;
        Check(core.RegisterSubscriber(kOwner, "subscriber", registration));
        for (const auto& topic : topics) Check(core.Subscribe(registration, topic));
        Check(core.FinishSubscriber(registration, true, id));
        return id;
    }

    static void Check(BusStatus status) { ASSERT_EQ(status, BusStatus::Ok); }
};

struct Operation {
    const char* name;
    std::function<BusStatus(World&)> run;
};

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"RegisterPublisher on a new topic",
         [](World& w) {
             std::int64_t id = 0;
             return w.core.RegisterPublisher(kOwner, "fresh", id);
         }},
        {"RegisterPublisher on a used topic",
         [](World& w) {
             std::int64_t id = 0;
             return w.core.RegisterPublisher(kOwner, "old", id);
         }},
        {"RegisterSubscriber",
         [](World& w) {
             std::int64_t id = 0;
             return w.core.RegisterSubscriber(kOwner, "another", id);
         }},
        {"Subscribe", [](World& w) { return w.core.Subscribe(w.pending, "another"); }},
        {"FinishSubscriber activating new and used topics",
         [](World& w) {
             std::int64_t id = 0;
             return w.core.FinishSubscriber(w.pending, true, id);
         }},
        {"FinishSubscriber discarding",
         [](World& w) {
             std::int64_t id = 0;
             return w.core.FinishSubscriber(w.pending, false, id);
         }},
        {"Push that grows both queues", [](World& w) { return w.core.Push(w.publisher, 2); }},
        {"UnregisterPublisher", [](World& w) { return w.core.UnregisterPublisher(w.publisher); }},
        {"UnregisterSubscriber", [](World& w) { return w.core.UnregisterSubscriber(w.a); }},
        {"UnregisterSubscriber of a pending one",
         [](World& w) { return w.core.UnregisterSubscriber(w.pending); }},
        {"RemoveOwner",
         [](World& w) {
             w.core.RemoveOwner(kOwner);
             return BusStatus::Ok;
         }},
        {"Stop",
         [](World& w) {
             w.core.Stop();
             return BusStatus::Ok;
         }},
    };
    return operations;
}

TEST(BusCoreAllocationTest, EveryOperationStaysConsistentWhenAnyOfItsAllocationsFails) {
    testing_support::Watchdog watchdog;
    for (const Operation& operation : Operations()) {
        for (std::uint64_t skipped = 0;; ++skipped) {
            SCOPED_TRACE(::testing::Message() << operation.name << ", allocation " << skipped);
            World world;
            const std::size_t queuedA = world.core.QueueLength(world.a);
            const std::size_t queuedB = world.core.QueueLength(world.b);

            bool threw = false;
            bool injected = false;
            {
                AllocationFailure failure(skipped);
                try {
                    const BusStatus status = operation.run(world);
                    EXPECT_EQ(status, BusStatus::Ok);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                injected = failure.Happened();
            }
            // A failure is reported, never swallowed halfway.
            EXPECT_EQ(threw, injected);
            EXPECT_TRUE(world.core.TablesConsistent());
            if (threw) {
                // Nothing changed: the push reached neither queue, the
                // registrations are all still there and work.
                EXPECT_EQ(world.core.QueueLength(world.a), queuedA);
                EXPECT_EQ(world.core.QueueLength(world.b), queuedB);
                EXPECT_EQ(world.core.Push(world.publisher, 3), BusStatus::Ok);
                EXPECT_EQ(world.core.QueueLength(world.a), queuedA + 1);
                std::int64_t id = 0;
                EXPECT_EQ(world.core.FinishSubscriber(world.pending, true, id), BusStatus::Ok);
                EXPECT_TRUE(world.core.TablesConsistent());
            }
            // Whatever is left goes with its owner, waits included.
            world.core.RemoveOwner(kOwner);
            EXPECT_TRUE(world.core.TablesConsistent());
            const BusStatus after = Take(world.core, world.b);
            EXPECT_TRUE(after == BusStatus::UnknownId || after == BusStatus::ServiceStopped);
            if (!injected) break;
        }
    }
}

// Unregistration, owner removal and stop are what release a blocked wait;
// they must do it whatever the allocator does.
TEST(BusCoreAllocationTest, WaitsAreReleasedWithoutAnAllocation) {
    testing_support::Watchdog watchdog;
    const std::vector<std::pair<const char*, std::function<void(World&)>>> releases = {
        {"UnregisterSubscriber", [](World& w) { w.core.UnregisterSubscriber(w.a); }},
        {"RemoveOwner", [](World& w) { w.core.RemoveOwner(kOwner); }},
        {"Stop", [](World& w) { w.core.Stop(); }},
    };
    for (const auto& [name, release] : releases) {
        SCOPED_TRACE(name);
        World world;
        BusStatus waited = BusStatus::Ok;
        std::thread waiter([&] { waited = Take(world.core, world.a); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it block first
        {
            const AllocationCounter counter;
            const AllocationFailure failure(0);
            release(world);
            EXPECT_EQ(counter.Count(), 0U);
        }
        waiter.join();
        EXPECT_NE(waited, BusStatus::Ok);
        EXPECT_TRUE(world.core.TablesConsistent());
    }
}

}  // namespace
}  // namespace message_bus::service
