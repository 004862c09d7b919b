// The client's way back to its peer after the connection broke: attempts spaced by the
// backoff of zor/reconnect.h, each within what is left of the waiting call's own time.
#include <poll.h>
#include <zor/client.h>

#include <algorithm>

#include "client/client_state.h"

namespace zor {

void client::set_reconnect(reconnect_settings s) {
    state& st = *m_state;
    st.again = s;
    st.waits = backoff(st.again);
    if (!s.enabled) {
        st.following = false;
        st.down = false;
    }
}

bool client::reconnecting() const { return m_state->down; }

// Connects again before deadline, or gives up when it passes. Returns 0 once connected;
// else out holds ERR_TIMEOUT and what the last attempt said.
int client::come_back(int64_t deadline, int timeout_ms, reply& out) {
    state& st = *m_state;
    for (;;) {
        int64_t now = client_now_ms();
        if (st.next_attempt_ms > now) {
            const int64_t until = std::min(st.next_attempt_ms, deadline);
            if (until > now) ::poll(nullptr, 0, static_cast<int>(until - now));
            now = client_now_ms();
        }
        const int64_t left = deadline - now;
        if (left <= 0 || st.next_attempt_ms > now) break;
        const int limit =
            static_cast<int>(std::min<int64_t>(left, std::max(1, st.again.attempt_timeout_ms)));
        std::string why;
        if (open_connection(st.target, limit, &why) == 0) {
            st.down = false;
            st.waits.reset();
            ++st.stats.reconnects;
            return 0;
        }
        st.last_attempt = why;
        st.next_attempt_ms = client_now_ms() + st.waits.next_delay_ms();
    }
    out = reply{};
    out.code = ERR_TIMEOUT;
    out.message = "no connection to " + st.target.text() + " within " + std::to_string(timeout_ms) +
                  " ms: down for " + std::to_string(client_now_ms() - st.down_since_ms) +
                  " ms, last attempt: " + st.last_attempt;
    return out.code;
}

// A call by ids made while the connection was down names slots of the host before: the
// host now may serve other interfaces there (only the meta interface never moves).
// Returns true, with out set, when the call must not go out.
bool client::refuse_moved_ids(uint16_t ifid, uint16_t method, bool came_back, reply& out) {
    const state& st = *m_state;
    if (!came_back || ifid == meta_ifid || st.again.raw_ids_across) return false;
    out = reply{};
    out.code = ERR_CLOSED;
    out.message = "not sent: the call to interface " + std::to_string(ifid) + ", method " +
                  std::to_string(method) + " was made while the connection to " + st.target.text() +
                  " was down, and the host may serve other interfaces at those ids now "
                  "(call by name, or allow calls by ids across a reconnect)";
    return true;
}

}  // namespace zor
