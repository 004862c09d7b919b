// Staggered TCP connects: a new attempt every attempt_interval_ms while the earlier ones are
// still connecting, the first to connect wins.
#include "net/dial.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/types.h>

#include <cerrno>
#include <cstring>

namespace zor {

int dial(const std::vector<endpoint>& targets, int64_t deadline_ms, std::string& why, int& e) {
    if (targets.empty()) {
        why = "no address to connect to";
        e = EINVAL;
        return ERR_BAD_PARAM;
    }
    struct attempt {
        int fd;
        size_t target;
    };
    // Holds the sockets whose connect is still pending. A socket leaves it when its attempt ends,
    // so finish can close what remains.
    std::vector<attempt> live;
    std::vector<pollfd> polled;
    std::string failures;
    e = 0;
    // Takes the errno value as an argument because later calls may change errno. With several
    // targets a message is preceded by its address and separated by "; "; with one target it
    // stands alone.
    auto note = [&](size_t target, int err) {
        e = err;
        if (targets.size() > 1) {
            if (!failures.empty()) failures += "; ";
            failures += targets[target].text() + ": ";
        }
        failures += std::strerror(err);
    };
    // Closes the pending sockets except keep; -1 closes them all.
    auto finish = [&](int keep) {
        for (const attempt& a : live)
            if (a.fd != keep) ::close(a.fd);
        return keep;
    };
    attempt_schedule schedule(targets.size(), net_now_ms());
    for (;;) {
        int64_t now = net_now_ms();
        // A loop, because a connect that fails at once makes the next attempt due at the same now.
        while (schedule.due(now)) {
            const size_t i = schedule.start(now);
            const endpoint& t = targets[i];
            const int fd = ::socket(t.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                note(i, errno);
                schedule.failed(now);
                continue;
            }
            int r;
            do {
                r = ::connect(fd, reinterpret_cast<const sockaddr*>(&t.sa), t.len);
            } while (r != 0 && errno == EINTR);
            // This socket was never put in live, so finish closes the other attempts and returns
            // it.
            if (r == 0) return finish(fd);
            if (errno == EINPROGRESS) {
                live.push_back(attempt{fd, i});
                continue;
            }
            note(i, errno);
            ::close(fd);
            schedule.failed(now);
        }
        if (live.empty() && schedule.all_started()) {
            why = failures;
            return ERR_FAILED;
        }
        if (now >= deadline_ms) {
            finish(-1);
            why = "no connection within the time limit" +
                  (failures.empty() ? std::string() : " (" + failures + ")");
            e = ETIMEDOUT;
            return ERR_TIMEOUT;
        }
        int64_t until = deadline_ms;
        // next_at is -1 once all attempts have started, hence the first test. With the deadline
        // 1000 ms away and the next attempt 250 ms away, poll waits 250 ms.
        if (!schedule.all_started() && schedule.next_at() < until) until = schedule.next_at();
        polled.clear();
        for (const attempt& a : live) polled.push_back(pollfd{a.fd, POLLOUT, 0});
        const int64_t wait = until - now;
        // The cap keeps the value within an int; a longer wait just goes round the loop again.
        const int r = ::poll(polled.data(), polled.size(),
                             static_cast<int>(wait > 1000000 ? 1000000
                                              : wait < 0     ? 0
                                                             : wait));
        if (r < 0 && errno != EINTR) {
            // live cannot be empty here: a failed attempt makes the next one due at once, and with
            // none left to start the loop has already returned.
            note(live.front().target, errno);
            finish(-1);
            why = failures;
            return ERR_FAILED;
        }
        if (r <= 0) continue;
        now = net_now_ms();
        std::vector<attempt> still;
        for (size_t k = 0; k < polled.size(); ++k) {
            // polled was built from live in the same order, so index k means the same attempt in
            // both.
            const attempt a = live[k];
            if (polled[k].revents == 0) {
                still.push_back(a);
                continue;
            }
            int err = 0;
            socklen_t el = sizeof err;
            // Poll only says that the connect has ended; SO_ERROR says how, with 0 for connected.
            if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
            if (err == 0) {
                // Gathers the attempts not yet examined with those still pending, so that finish
                // closes both. Failed ones were closed already and must not be closed twice.
                for (size_t j = k + 1; j < polled.size(); ++j) still.push_back(live[j]);
                live.swap(still);
                finish(a.fd);
                return a.fd;
            }
            note(a.target, err);
            ::close(a.fd);
            schedule.failed(now);
        }
        live.swap(still);
    }
}

}  // namespace zor
