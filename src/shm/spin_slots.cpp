#include "shm/spin_slots.h"

#include <sched.h>

#include <atomic>

namespace zor {

namespace {

std::atomic<int> spinning{0};

// Half the CPUs this process may run on (at least one): the rest stay for the threads
// that answer. Read once; a later change of the affinity keeps the first figure.
int spinners_allowed() {
    static const int allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return cpus / 2 > 1 ? cpus / 2 : 1;
    }();
    return allowed;
}

}  // namespace

spin_slot::spin_slot()
    : m_granted(spinning.fetch_add(1, std::memory_order_relaxed) < spinners_allowed()) {}

spin_slot::~spin_slot() { spinning.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace zor
