#include "zorhost/host_log.h"

#include <time.h>
#include <zor/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "zorhost/host.h"
#include "zorhost/log.h"

namespace zorhost {

namespace {

unsigned long long id_of(const zor::server_event& e) {
    return static_cast<unsigned long long>(e.conn);
}

void log_message(const char* dir, const zor::server_event& e) {
    const zor::msg_hdr& h = *e.hdr;
    if (h.flag & zor::FLAG_REPLY) {
        log(log_level::debug,
            "connection %llu: %sreply to serial %u if %u method %u hret %s size %u text \"%s\"",
            id_of(e), dir, h.reply, h.ifid, h.method,
            h.hret < 0 ? result_text(h.hret).c_str() : std::to_string(h.hret).c_str(), h.size,
            printable(e.text).c_str());
        return;
    }
    log(log_level::debug,
        "connection %llu: %sflag 0x%02x if %u method %u serial %u size %u text \"%s\"", id_of(e),
        dir, h.flag, h.ifid, h.method, h.serial, h.size, printable(e.text).c_str());
}

// -1 when this refusal is not to be logged (one was logged less than a second ago), else
// how many went unlogged before it. Loops call it at once.
long refusals_to_log() {
    static std::atomic<int64_t> last_us{INT64_MIN / 2};
    static std::atomic<long> unlogged{0};
    // The precise clock: two lines are a whole second apart on the clock anyone measures
    // with (the coarse one let them come a few milliseconds short of it).
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t now = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    int64_t last = last_us.load();
    if (now - last < 1000000 || !last_us.compare_exchange_strong(last, now)) {
        unlogged.fetch_add(1);
        return -1;
    }
    return unlogged.exchange(0);
}

}  // namespace

void log_server_event(const zor::server_event& e) {
    using k = zor::server_event;
    switch (e.kind) {
        case k::accepted:
            if (log_enabled(log_level::debug))
                log(log_level::debug, "connection %llu from %s", id_of(e), e.peer);
            break;
        case k::refused: {
            // A peer that connects again and again must not grow the log at its pace: one
            // line a second, with the number of the refusals not logged since.
            const long unlogged = refusals_to_log();
            if (unlogged < 0) break;
            const std::string more =
                unlogged ? " (" + std::to_string(unlogged) + " more refused since the last line)"
                         : std::string();
            if (e.conn != 0) {  // a tls peer, refused once its certificate was seen
                // ERR_FAILED: the handshake refused it; else the allow-list did.
                log(log_level::warning, "refused connection %llu (%s): %s (%s)%s", id_of(e), e.peer,
                    e.detail,
                    e.code == zor::ERR_FAILED ? "--tls-client-ca names the CAs trusted"
                                              : "--allow-cert",
                    more.c_str());
                break;
            }
            log(log_level::warning,
                "refused connection from uid %ld pid %ld on %s: uid not admitted by --allow-uid%s",
                e.uid == static_cast<uid_t>(-1) ? -1L : static_cast<long>(e.uid),
                static_cast<long>(e.pid), e.listener, more.c_str());
            break;
        }
        case k::limited:
            log(log_level::warning, "%s", e.detail);
            break;
        case k::closed:
            if (!log_enabled(log_level::debug)) break;
            if (*e.detail)
                log(log_level::debug, "connection %llu closed: %s", id_of(e), e.detail);
            else
                log(log_level::debug, "connection %llu closed", id_of(e));
            break;
        case k::bad_frame:
            log(log_level::warning, "connection %llu (%s): not a message (wrong magic); closing",
                id_of(e), e.peer);
            break;
        case k::paused:
            log(log_level::debug, "connection %llu: %s; pausing", id_of(e), e.detail);
            break;
        case k::resumed:
            log(log_level::debug, "connection %llu: output drained; resuming", id_of(e));
            break;
        case k::message_in:
            log_message("", e);
            break;
        case k::message_out:
            log_message("sent ", e);
            break;
        case k::handler_failed:
            // A method that threw is a bug of its plugin: the operator hears of it.
            if (e.detail && *e.detail) {
                log(log_level::warning, "connection %llu: if %u method %u serial %u: %s", id_of(e),
                    e.hdr->ifid, e.hdr->method, e.hdr->serial, printable(e.detail).c_str());
            } else if (log_enabled(log_level::debug))
                log(log_level::debug, "connection %llu: if %u method %u serial %u: %s", id_of(e),
                    e.hdr->ifid, e.hdr->method, e.hdr->serial, result_text(e.code).c_str());
            break;
        case k::exit_requested:
            log(log_level::info, "connection %llu (%s) asked the host to exit: stopping", id_of(e),
                e.peer);
            break;
        case k::exit_refused:
            log(log_level::warning,
                "connection %llu (%s) asked the host to exit; refused (start zorhost with "
                "--allow-exit to allow it)",
                id_of(e), e.peer);
            break;
        case k::warning:
            log(log_level::warning, "%s", e.detail);
            break;
        case k::failure:
            log(log_level::error, "%s", e.detail);
            break;
    }
}

}  // namespace zorhost
