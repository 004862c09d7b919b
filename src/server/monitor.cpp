// The server's own interface: who may use it, subscribing a monitor step by step, and the
// stats answer.
#include "server/monitor.h"

#include <zor/dispatch.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/connection.h"
#include "server/metrics_text.h"
#include "server/monitor_filter.h"
#include "server/monitor_stats.h"
#include "server/server_state.h"

namespace zor {

namespace {

// An error reply with a reason text for people.
int refuse(connection& c, const msg_hdr& hdr, int code, const std::string& why) {
    const std::string text = "reason=" + quoted_value(why) + ";";
    c.send_reply_raw(hdr, code, text.c_str(), text.size());
    return 0;
}

// Holds every loop's dispatch lock while names are read from the dispatcher: with several
// loops another loop may be replacing a handler.
struct names_locked {
    explicit names_locked(server::state& s) : st(s) {
        if (st.shared_dispatch()) st.lock_all();
    }
    ~names_locked() {
        if (st.shared_dispatch()) st.unlock_all();
    }
    server::state& st;
};

unsigned loop_count(const server::state& st) { return st.settings.loops ? st.settings.loops : 1; }

}  // namespace

monitor_hub::monitor_hub(server::state& st)
    : m_st(st), m_counters(loop_count(st)), m_watchers(st, loop_count(st)) {}

monitor_hub::~monitor_hub() = default;

void monitor_hub::on_out(unsigned loop, const connection& c, const char* data, size_t len) {
    loop_counters& k = m_counters.loop(loop);
    k.count_out(len);
    if (len < MSG_HDR_SIZE) return;
    msg_hdr h;
    std::memcpy(&h, data, sizeof h);
    k.count_reply(h);
    if (m_watchers.attached()) m_watchers.record(loop, c, monitor_out, h, data, len);
}

bool monitor_hub::privileged(const connection& c) const {
    if (peer_sees_detail(c.peer)) return true;
    if (c.peer.transport != peer_identity::local) return false;
    const uid_t uid = c.peer.uid;
    if (uid == static_cast<uid_t>(-1)) return false;
    const std::vector<uid_t>& more = m_st.settings.allow_monitor_uids;
    return std::find(more.begin(), more.end(), uid) != more.end();
}

int monitor_hub::serve(connection& c, unsigned loop, const frame& f) {
    const msg_hdr& hdr = f.hdr;
    if (hdr.flag & FLAG_REPLY) return 0;  // a reply is consumed, as the dispatcher does
    if (!(hdr.flag & FLAG_COMMAND)) {
        c.send_reply(hdr, ERR_BAD_FLAG);
        return 0;
    }
    if (hdr.method != server_monitor && hdr.method != server_stats) {
        c.send_reply(hdr, ERR_NO_ENTRY);
        return 0;
    }
    if (!privileged(c)) {
        return refuse(c, hdr, ERR_UNSUPPORTED,
                      "only the host's own user, root and the users allowed to monitor may watch "
                      "it, over a local socket");
    }
    if (hdr.method == server_stats) {
        answer_stats(c, hdr);
        return 0;
    }
    return subscribe(c, loop, hdr, f.text);
}

/* Subscribing */

int monitor_hub::resolve(const filter_terms& t, monitor_match& match, std::string& why) {
    names_locked locked(m_st);
    return resolve_filter(t, m_st.core.get_dispatcher(), match, why);
}

// The reply to a subscription: the oldest record version a reader must know (1: version 2
// only adds to the header, which a reader of version 1 skips, so an older zorctl still
// reads the stream), the version written, the buffer, the monitor's own connection id and
// the listeners that records name by index.
std::string monitor_hub::subscription_answer(const monitor_sub& m) {
    const std::vector<std::string> names = m_watchers.listener_names();
    std::string answer = "version=1,records=" + std::to_string(monitor_version) +
                         ",buffer=" + std::to_string(m.limit) +
                         ",conn=" + std::to_string(m.conn_id) +
                         ",listeners=" + std::to_string(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        answer += ",listener" + std::to_string(i) + "=" + quoted_value(names[i]);
    return answer + ";";
}

// The filter is read and resolved first, so that a monitor that asks for something
// impossible takes no place and no memory.
int monitor_hub::subscribe(connection& c, unsigned loop, const msg_hdr& hdr, const char* text) {
    std::string why;
    filter_terms terms;
    monitor_match match;
    if (const int r = read_filter(text, terms, why)) return refuse(c, hdr, r, why);
    if (const int r = resolve(terms, match, why)) return refuse(c, hdr, r, why);
    monitor_place place(m_watchers);
    if (!place.taken()) {
        const std::string cap = std::to_string(m_st.settings.max_monitors);
        return refuse(c, hdr, ERR_NO_SLOT,
                      "the server has " + cap + " monitors attached, as many as it admits");
    }
    std::shared_ptr<monitor_sub> m = m_watchers.make(c, loop, match);
    if (!m) return refuse(c, hdr, ERR_NO_BUFFER, "no memory for a monitor's buffer");
    const std::string answer = subscription_answer(*m);
    if (c.send_reply_raw(hdr, 0, answer.c_str(), answer.size()) < 0) return 0;
    m_watchers.attach(place, std::move(m));
    return 1;
}

/* Stats */

stats_facts monitor_hub::facts() {
    stats_facts f;
    f.uptime_s = m_counters.uptime_s();
    f.loops = m_counters.loops();
    f.connections_now = m_st.connections.load();
    f.connections_total = m_st.next_id.load() - 1;
    f.refused = m_counters.refused();
    f.monitors_now = m_watchers.attached_now();
    f.monitors_total = m_watchers.attached_total();
    f.monitors_dropped = m_watchers.dropped();
    return f;
}

std::string monitor_hub::stats() {
    const counter_totals totals = m_counters.totals();
    const stats_facts f = facts();
    names_locked locked(m_st);
    return stats_text(totals, f, m_st.core.get_dispatcher(), m_st.settings.extra_counters);
}

std::string monitor_hub::metrics() {
    const counter_totals totals = m_counters.totals();
    const stats_facts f = facts();
    return metrics_text(totals, f, m_st.core.get_dispatcher(), m_st.settings.extra_counters);
}

int monitor_hub::answer_stats(connection& c, const msg_hdr& hdr) {
    const std::string x = stats();
    if (x.size() > max_text) return c.send_reply(hdr, ERR_FORMAT);
    return c.send_reply_raw(hdr, 0, x.c_str(), x.size());
}

}  // namespace zor
