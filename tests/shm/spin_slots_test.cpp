// The bound on spinning threads: up to half the CPUs this process may use (at least one)
// are let spin at once, the next ones are told to sleep, and a slot given back is free
// for the next waiter, from any thread.
#include "shm/spin_slots.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <thread>
#include <vector>

namespace zor {
namespace {

int half_the_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = CPU_COUNT(&set);
    return cpus / 2 > 1 ? cpus / 2 : 1;
}

TEST(SpinSlots, GrantsHalfTheCpusThenRefusesUntilOneIsGivenBack) {
    const int allowed = half_the_cpus();
    std::vector<std::unique_ptr<spin_slot>> held;
    for (int i = 0; i < allowed; ++i) {
        held.push_back(std::make_unique<spin_slot>());
        EXPECT_TRUE(held.back()->granted()) << "slot " << i << " of " << allowed;
    }
    {
        const spin_slot over;
        EXPECT_FALSE(over.granted());
        bool granted_elsewhere = true;
        std::thread other([&] { granted_elsewhere = spin_slot().granted(); });
        other.join();
        EXPECT_FALSE(granted_elsewhere);
    }
    // The refused ones count while held too: give back one granted slot, and exactly one
    // new waiter gets to spin.
    held.pop_back();
    spin_slot again;
    EXPECT_TRUE(again.granted());
    const spin_slot after;
    EXPECT_FALSE(after.granted());
}

}  // namespace
}  // namespace zor
