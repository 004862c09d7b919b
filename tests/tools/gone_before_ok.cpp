// Stands in for a new zorhost binary in the upgrade tests: says "ready" on the hand-over
// socket it inherited, waits for the first bytes of the old host's record and ends without
// taking it, as a successor that fails in the middle of the hand-over would. The old host
// must then serve its record again.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
    const char* v = std::getenv("ZORHOST_HANDOVER_FD");
    if (!v) return 2;
    const int fd = std::atoi(v);
    const std::string ready = "ready " + std::to_string(getpid()) + "\n";
    if (write(fd, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) return 3;
    // Bounded: the old host sends at once, and kills this process if it waits too long.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) return 4;
    char buf[64];
    return read(fd, buf, sizeof buf) > 0 ? 1 : 5;
}
