// How many processors this process may use: what the default number of serving loops
// follows. A container's CPU quota counts as much as the affinity mask: four loops
// behind a quota of one CPU only take turns.
#include <sched.h>
#include <zor/server.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zor {

namespace {

unsigned affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The CPUs the cgroup's quota allows (rounded up), or 0 when no quota is set. cgroup v2
// says "QUOTA PERIOD" or "max PERIOD" in cpu.max; v1 has two files.
unsigned quota_count() {
    double quota = -1, period = 0;
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    std::string q;
    if (v2 >> q >> period) {
        if (q == "max") return 0;
        quota = std::atof(q.c_str());
    } else {
        std::ifstream vq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
        std::ifstream vp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (!(vq >> quota) || !(vp >> period)) return 0;
    }
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<unsigned>(std::ceil(quota / period));
}

}  // namespace

unsigned default_loop_count() {
    unsigned n = affinity_count();
    unsigned quota = quota_count();
    if (quota > 0 && quota < n) n = quota;
    if (n > max_default_loops) n = max_default_loops;
    return n > 0 ? n : 1;
}

}  // namespace zor
