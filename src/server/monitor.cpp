// The server's counters, its monitors and its own interface: subscribing, filtering,
// queuing records without ever waiting for a monitor, and the stats answer.
#include "server/monitor.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/dispatch.h>
#include <zor/param_text.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/connection.h"
#include "server/event_loop.h"
#include "server/server_state.h"

namespace zor {

namespace {

const int32_t known_codes[] = {
#define ZOR_MONITOR_CODE_(name, value, text) static_cast<int32_t>(value),
    ZOR_RESULT_CODES(ZOR_MONITOR_CODE_)
#undef ZOR_MONITOR_CODE_
};
constexpr unsigned known_code_count = sizeof known_codes / sizeof known_codes[0];
static_assert(known_code_count < code_buckets, "a bucket for every code and one for the rest");

// The drop record: a header and the count.
constexpr size_t drop_record_size = monitor_hdr_size + 8;

uint64_t realtime_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Text for an XML attribute value or a quoted parameter value.
std::string xml_escaped(const char* s) {
    std::string out;
    for (; s && *s; ++s) {
        switch (*s) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters are not allowed in XML 1.0 at all.
                out += (static_cast<unsigned char>(*s) < 0x20) ? '?' : *s;
        }
    }
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An error reply with a reason text for people.
int refuse(connection& c, const msg_hdr& hdr, int code, const std::string& why) {
    const std::string text = "reason=" + quoted(why) + ";";
    c.send_reply_raw(hdr, code, text.c_str(), text.size());
    return 0;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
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

}  // namespace

unsigned code_bucket(int32_t code) {
    for (unsigned i = 0; i < known_code_count; ++i)
        if (known_codes[i] == code) return i + 1;
    return 0;
}

uint64_t latency_bucket_top(unsigned idx) {
    if (idx < 16) return idx;
    const unsigned msb = 4 + (idx - 16) / 8, sub = (idx - 16) % 8;
    const uint64_t base = uint64_t(1) << msb, step = base / 8;
    return base + step * (sub + 1) - 1;
}

monitor_hub::monitor_hub(server::state& st) : m_st(st) {
    const unsigned n = st.settings.loops ? st.settings.loops : 1;
    for (unsigned i = 0; i < n; ++i) {
        m_loops.push_back(std::make_unique<per_loop>());
        m_loops.back()->index = i;
        m_loops.back()->wake_due.assign(n, false);
    }
    clock_gettime(CLOCK_MONOTONIC, &m_started);
}

monitor_hub::~monitor_hub() = default;

bool record_buffer::reserve(size_t capacity) {
    release();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (capacity + page - 1) / page * page;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    m_data = static_cast<char*>(p);
    m_mapped = bytes;
    m_capacity = capacity;
    return true;
}

void record_buffer::release() {
    if (m_data) ::munmap(m_data, m_mapped);
    m_data = nullptr;
    m_size = m_capacity = m_mapped = 0;
}

/* Counting and recording */

void monitor_hub::on_out(unsigned loop, const connection& c, const char* data, size_t len) {
    per_loop& l = *m_loops[loop];
    l.messages_out.add(1);
    l.bytes_out.add(len);
    if (len < MSG_HDR_SIZE) return;
    msg_hdr h;
    std::memcpy(&h, data, sizeof h);
    if ((h.flag & FLAG_REPLY) && h.hret < 0) {
        l.errors[slot_bucket(h.ifid)][method_bucket(h.method)].add(1);
        l.codes[code_bucket(h.hret)].add(1);
    }
    if (attached()) record(l, c, monitor_out, h, data, len);
}

void monitor_hub::fill_template(const connection& c, monitor_record_hdr& rh) {
    std::memset(&rh, 0, sizeof rh);
    rh.magic = monitor_magic;
    rh.version = monitor_version;
    rh.hdr_size = monitor_hdr_size;
    rh.kind = monitor_message;
    rh.conn = c.id;
    rh.uid = static_cast<uint32_t>(c.peer.uid);
    rh.pid = static_cast<uint32_t>(c.peer.pid);
    for (const auto& [l, idx] : m_listener_index)
        if (l == c.from) rh.listener = idx;
    if (c.peer.transport == peer_identity::tcp) {
        // "tcp:IP:PORT": once per connection, the cache keeps it.
        const std::string& a = c.peer.address;
        const size_t colon = a.rfind(':');
        if (a.size() > 4 && colon != std::string::npos && colon > 4) {
            in_addr ip{};
            if (inet_pton(AF_INET, a.substr(4, colon - 4).c_str(), &ip) == 1)
                rh.peer_ip = ip.s_addr;
            rh.peer_port = static_cast<uint16_t>(std::strtoul(a.c_str() + colon + 1, nullptr, 10));
        }
    }
}

void monitor_hub::record(per_loop& l, const connection& c, uint8_t dir, const msg_hdr& h,
                         const char* msg, size_t len) {
    const uint64_t gen = m_generation.load(std::memory_order_acquire);
    if (gen != l.seen_generation) {
        std::lock_guard<std::mutex> g(m_lock);
        l.view = m_all;  // allocates only when a monitor comes or goes
        l.seen_generation = m_generation.load(std::memory_order_relaxed);
        l.cached_conn = 0;
    }
    // The watchers' own requests (subscriptions, stats) are not shown: a monitor would
    // see every other monitor come and go, and tools polling the counters everywhere.
    if (l.view.empty() || h.ifid == server_ifid) return;
    // The record is built only for a monitor with room: one that is full costs a counter.
    monitor_record_hdr rh;
    bool built = false;
    for (const std::shared_ptr<monitor_sub>& m : l.view) {
        if (m->conn_id == c.id || !m->match.matches(c.id, dir, h)) continue;
        if (m->full.load(std::memory_order_relaxed)) {
            m->count_drop(l.index);
            l.dropped.add(1);
            continue;
        }
        if (!built) {
            if (l.cached_conn != c.id) {
                fill_template(c, l.cached);
                l.cached_conn = c.id;
            }
            rh = l.cached;
            rh.dir = dir;
            rh.length = static_cast<uint32_t>(len);
            rh.time_ns = realtime_ns();
            built = true;
        }
        push(l, *m, rh, msg, len);
    }
}

// Appends the drop record (under m.m); the pending buffer always has room for one.
static void append_drops(monitor_sub& m) {
    monitor_record_hdr rh{};
    rh.magic = monitor_magic;
    rh.version = monitor_version;
    rh.hdr_size = monitor_hdr_size;
    rh.length = 8;
    rh.kind = monitor_drops;
    rh.time_ns = realtime_ns();
    const uint64_t n = m.dropped();
    // The room for it was reserved: these never fail.
    m.pending.append(&rh, monitor_hdr_size);
    m.pending.append(&n, 8);
    m.reported = n;
}

void monitor_hub::push(per_loop& l, monitor_sub& m, const monitor_record_hdr& rh, const char* msg,
                       size_t len) {
    bool wake = false;
    if (m.full.load(std::memory_order_relaxed)) {
        m.count_drop(l.index);
        l.dropped.add(1);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m.m);
        if (m.closed) return;
        if (m.pending.size() + monitor_hdr_size + len > m.limit) {
            // A smaller record may still fit: only one that a message of any size would not
            // fit marks the buffer full.
            if (m.pending.size() + monitor_hdr_size + max_frame > m.limit)
                m.full.store(true, std::memory_order_relaxed);
            m.count_drop(l.index);
            l.dropped.add(1);
            return;
        }
        // Within the reserved capacity: these appends never fail. A gap is told where
        // it is, before the first record after it (the room for that was reserved).
        if (m.dropped() > m.reported) append_drops(m);
        m.pending.append(&rh, monitor_hdr_size);
        m.pending.append(msg, len);
        if (!m.wake_sent) m.wake_sent = wake = true;
    }
    // The wake goes out when this loop's round ends: after the answers of the round were
    // written, so that the peers waiting for them do not wait for it too.
    if (wake) l.wake_due[m.loop] = l.any_wake_due = true;
}

void monitor_hub::wake_filled(per_loop& l) {
    l.any_wake_due = false;
    for (unsigned i = 0; i < l.wake_due.size(); ++i) {
        if (!l.wake_due[i]) continue;
        l.wake_due[i] = false;
        m_loops[i]->due.store(true, std::memory_order_release);
        m_st.loops[i]->wake();
    }
}

/* Writing to a monitor (its loop) */

void monitor_hub::set_interest(connection& c, uint32_t want) {
    if (c.closed || c.events == want) return;
    if (!m_st.loops[c.monitor->loop]->modify(c.fd, want, &c)) {
        c.close(ERR_FAILED, "cannot change a monitor's epoll interest");
        return;
    }
    c.events = want;
}

void monitor_hub::flush(monitor_sub& m) {
    connection& c = *m.conn;
    c.flush_once();  // the reply to the subscription goes first
    if (c.closed) return;
    if (!c.output_empty()) {
        set_interest(c, EPOLLIN | EPOLLOUT);
        return;
    }
    // A few batches a turn, so that producers faster than the socket cannot hold the loop.
    for (int batch = 0; batch < 4; ++batch) {
        if (m.written == m.writing.size()) {
            std::lock_guard<std::mutex> g(m.m);
            m.writing.clear();
            m.written = 0;
            if (m.dropped() > m.reported) append_drops(m);
            if (m.pending.empty()) {
                m.wake_sent = false;
                set_interest(c, EPOLLIN);
                return;
            }
            m.pending.swap(m.writing);
            m.full.store(false, std::memory_order_relaxed);
        }
        ssize_t n;
        do {
            n = ::send(c.fd, m.writing.data() + m.written, m.writing.size() - m.written,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            m.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.close(ERR_FAILED, "send to a monitor failed");
        return;
    }
    set_interest(c, EPOLLIN | EPOLLOUT);  // writable again soon, or still more queued
}

void monitor_hub::on_wake(unsigned loop) {
    per_loop& l = *m_loops[loop];
    if (!l.due.exchange(false, std::memory_order_acquire)) return;
    // A monitor may close while being written: walk a copy of the list.
    std::vector<std::shared_ptr<monitor_sub>> hosted = l.hosted;
    for (const std::shared_ptr<monitor_sub>& m : hosted)
        if (m->conn && !m->conn->closed) flush(*m);
}

void monitor_hub::on_monitor_events(connection& c, uint32_t ev) {
    if (ev & EPOLLERR) {
        c.close(ERR_RECV, "socket error");
        return;
    }
    if (ev & EPOLLIN) {
        char scratch[256];
        ssize_t n;
        do {
            n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            c.close(0, "the monitor left");
            return;
        }
        if (n > 0) {
            c.close(ERR_BAD_PARAM, "a monitor sent bytes after it subscribed");
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            c.close(ERR_RECV, "receive from a monitor failed");
            return;
        }
    } else if (ev & EPOLLHUP) {
        c.close(0, "the monitor hung up");
        return;
    }
    if (ev & EPOLLOUT) flush(*c.monitor);
}

void monitor_hub::detach(connection& c) {
    monitor_sub* m = c.monitor;
    if (!m) return;
    {
        // Other loops may hold it in their view until they next record a message (never,
        // once no monitor is attached): its buffers go back to the system now, not then.
        std::lock_guard<std::mutex> g(m->m);
        m->closed = true;
        m->pending.release();
    }
    m->writing.release();
    m->written = 0;
    m_monitors_now.fetch_sub(1, std::memory_order_relaxed);
    std::vector<std::shared_ptr<monitor_sub>>& hosted = m_loops[m->loop]->hosted;
    std::shared_ptr<monitor_sub> keep;  // alive until every list let it go
    for (auto it = hosted.begin(); it != hosted.end(); ++it) {
        if (it->get() == m) {
            keep = *it;
            hosted.erase(it);
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_all.erase(
            std::remove_if(m_all.begin(), m_all.end(),
                           [m](const std::shared_ptr<monitor_sub>& p) { return p.get() == m; }),
            m_all.end());
        m_attached.store(!m_all.empty(), std::memory_order_relaxed);
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m->conn = nullptr;
    c.monitor = nullptr;
}

/* The server's own interface */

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

void monitor_hub::name_listeners() {
    if (!m_listener_names.empty() || m_st.listeners.empty()) return;
    for (const auto& l : m_st.listeners) {
        auto at = std::find(m_listener_names.begin(), m_listener_names.end(), l->text);
        if (at == m_listener_names.end()) {
            m_listener_names.push_back(l->text);
            at = m_listener_names.end() - 1;
        }
        m_listener_index.emplace_back(l.get(),
                                      static_cast<uint16_t>(at - m_listener_names.begin()));
    }
}

int monitor_hub::subscribe(connection& c, unsigned loop, const msg_hdr& hdr, const char* text) {
    // The filter: iface=NAME|ID, method=NAME|ID, conn=ID, dir=in|out, all optional.
    // One byte more than any name or id can have, so that a longer value, cut to fit,
    // shows as too long rather than as another name.
    char iface_buf[ZOR_NAME_SIZE + 1] = "", method_buf[ZOR_NAME_SIZE + 1] = "";
    char conn_buf[24] = "", dir_buf[8] = "";
    vodavu::static_str iface(iface_buf, sizeof iface_buf), method(method_buf, sizeof method_buf),
        conn(conn_buf, sizeof conn_buf), dir(dir_buf, sizeof dir_buf);
    if (*text) {
        const char* end = param::read_param_str(text, "iface", iface);
        if (*end == ';') end = param::read_param_str(text, "method", method);
        if (*end == ';') end = param::read_param_str(text, "conn", conn);
        if (*end == ';') end = param::read_param_str(text, "dir", dir);
        if (*end != ';')
            return refuse(c, hdr, ERR_BAD_PARAM,
                          "a filter is iface=NAME,method=NAME,conn=ID,dir=in|out;");
        // Keys the filter does not know would silently widen it: refuse them. So would a
        // key without a value (it reads as absent), and a second one would be ignored.
        std::vector<std::string> keys;
        for (const char* p = text; *p && *p != ';';) {
            const char* key_end = param::skip_name(p);
            const std::string key(p, key_end);
            if (key != "iface" && key != "method" && key != "conn" && key != "dir")
                return refuse(c, hdr, ERR_BAD_PARAM, "unknown filter key '" + key + "'");
            if (std::find(keys.begin(), keys.end(), key) != keys.end())
                return refuse(c, hdr, ERR_BAD_PARAM, "filter key '" + key + "' given twice");
            keys.push_back(key);
            const char* value = key_end + (*key_end == '=' ? 1 : 0);
            p = vodavu::str::skip_value(value);
            if (*key_end != '=' || p == value || (p - value == 2 && value[0] == '"'))
                return refuse(c, hdr, ERR_BAD_PARAM, "filter key '" + key + "' needs a value");
            if (*p == ',') ++p;
        }
        if (std::strlen(iface_buf) >= ZOR_NAME_SIZE || std::strlen(method_buf) >= ZOR_NAME_SIZE)
            return refuse(c, hdr, ERR_BAD_PARAM, "a name in the filter is longer than any name");
    }
    monitor_match match;
    std::fill(std::begin(match.slot_method), std::end(match.slot_method), int16_t(-1));
    if (*conn_buf) {
        // Ids count from 1 (0 would mean any); one past 64 bits would match nothing.
        errno = 0;
        const unsigned long long id =
            all_digits(conn_buf) ? std::strtoull(conn_buf, nullptr, 10) : 0;
        if (id == 0 || errno == ERANGE || std::strlen(conn_buf) >= sizeof conn_buf - 1)
            return refuse(c, hdr, ERR_BAD_PARAM, "conn is a connection id, from 1");
        match.conn = id;
    }
    if (*dir_buf) {
        if (std::strcmp(dir_buf, "in") == 0) {
            match.dirs = 1;
        } else if (std::strcmp(dir_buf, "out") == 0) {
            match.dirs = 2;
        } else {
            return refuse(c, hdr, ERR_BAD_PARAM, "dir is in or out");
        }
    }
    {
        names_locked locked(m_st);
        msg_dispatcher& d = m_st.core.get_dispatcher();
        if (*iface_buf) {
            if (all_digits(iface_buf)) {
                // Only a dispatcher slot can be watched: slot 0 is never occupied, and the
                // server's own interface is not recorded.
                const unsigned long id = std::strtoul(iface_buf, nullptr, 10);
                if (id == 0 || id >= d.get_max_handler())
                    return refuse(
                        c, hdr, ERR_BAD_PARAM,
                        "iface id is a slot from 1 to " + std::to_string(d.get_max_handler() - 1));
                match.ifid = static_cast<int>(id);
            } else {
                const int slot = d.get_handler_type(iface_buf);
                if (slot < 0)
                    return refuse(c, hdr, ERR_NOT_FOUND,
                                  "no interface named '" + std::string(iface_buf) + "'");
                match.ifid = slot;
            }
        }
        if (*method_buf) {
            if (all_digits(method_buf)) {
                const unsigned long id = std::strtoul(method_buf, nullptr, 10);
                if (id == 0 || id > 65535)
                    return refuse(c, hdr, ERR_BAD_PARAM, "method id from 1 to 65535");
                match.method = static_cast<int>(id);
            } else {
                // By name: in the one interface, or in every interface that has one of
                // that name (each under its own id).
                bool any = false;
                for (unsigned s = 1; s < counted_slots; ++s) {
                    if (match.ifid >= 0 && static_cast<unsigned>(match.ifid) != s) continue;
                    const msg_handler* h = d.get_handler(static_cast<int>(s));
                    if (!h) continue;
                    const int count = h->get_method_count();
                    for (int id = 1; id < count && id < 32768; ++id) {
                        const char* name = h->get_method_name(id);
                        if (name && std::strcmp(name, method_buf) == 0) {
                            match.slot_method[s] = static_cast<int16_t>(id);
                            any = true;
                            break;
                        }
                    }
                }
                if (!any)
                    return refuse(c, hdr, ERR_NOT_FOUND,
                                  std::string("no method named '") + method_buf + "'" +
                                      (match.ifid >= 0 ? " in that interface" : ""));
                match.by_slot = true;
            }
        }
    }
    // Each monitor holds up to twice its buffer: a cap keeps a crowd of them from taking
    // the host's memory. A place is taken before anything is reserved and given back on
    // every way out but attaching.
    const unsigned cap = m_st.settings.max_monitors;
    if (m_monitors_now.fetch_add(1, std::memory_order_relaxed) >= cap && cap != 0) {
        m_monitors_now.fetch_sub(1, std::memory_order_relaxed);
        return refuse(
            c, hdr, ERR_NO_SLOT,
            "the server has " + std::to_string(cap) + " monitors attached, as many as it admits");
    }
    struct place {
        std::atomic<unsigned>& now;
        bool kept = false;
        ~place() {
            if (!kept) now.fetch_sub(1, std::memory_order_relaxed);
        }
    } taken{m_monitors_now};
    auto m = std::make_shared<monitor_sub>();
    m->conn = &c;
    m->conn_id = c.id;
    m->loop = loop;
    m->match = match;
    m->limit = std::max<size_t>(m_st.settings.monitor_buffer, max_frame + monitor_hdr_size);
    m->drop_slots = static_cast<unsigned>(m_loops.size());
    m->drops.reset(new monitor_sub::drop_slot[m->drop_slots]);
    if (!m->pending.reserve(m->limit + 2 * drop_record_size) ||
        !m->writing.reserve(m->limit + 2 * drop_record_size))
        return refuse(c, hdr, ERR_NO_BUFFER, "no memory for a monitor's buffer");
    std::string answer;
    {
        std::lock_guard<std::mutex> g(m_lock);
        name_listeners();
        answer = "version=" + std::to_string(monitor_version) +
                 ",buffer=" + std::to_string(m->limit) + ",conn=" + std::to_string(c.id) +
                 ",listeners=" + std::to_string(m_listener_names.size());
        for (size_t i = 0; i < m_listener_names.size(); ++i)
            answer += ",listener" + std::to_string(i) + "=" + quoted(m_listener_names[i]);
        answer += ";";
    }
    if (c.send_reply_raw(hdr, 0, answer.c_str(), answer.size()) < 0) return 0;
    c.monitor = m.get();
    taken.kept = true;  // detach gives it back
    m_loops[loop]->hosted.push_back(m);
    m_monitors_total.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_all.push_back(std::move(m));
        m_attached.store(true, std::memory_order_relaxed);
        m_generation.fetch_add(1, std::memory_order_release);
    }
    return 1;
}

int monitor_hub::answer_stats(connection& c, const msg_hdr& hdr) {
    // Sums over the loops; every counter is read once, relaxed, so the sums are a moment's
    // picture of each counter rather than of all of them at one instant.
    uint64_t in = 0, out = 0, bin = 0, bout = 0, dropped = 0;
    std::vector<uint64_t> calls(counted_slots * counted_methods), errors(calls.size());
    uint64_t codes[code_buckets] = {}, lat[latency_buckets] = {};
    size_t attached_now;
    {
        std::lock_guard<std::mutex> g(m_lock);
        attached_now = m_all.size();
    }
    for (const auto& l : m_loops) {
        in += l->messages_in.get();
        out += l->messages_out.get();
        bin += l->bytes_in.get();
        bout += l->bytes_out.get();
        for (unsigned s = 0; s < counted_slots; ++s)
            for (unsigned k = 0; k < counted_methods; ++k) {
                calls[s * counted_methods + k] += l->calls[s][k].get();
                errors[s * counted_methods + k] += l->errors[s][k].get();
            }
        for (unsigned k = 0; k < code_buckets; ++k) codes[k] += l->codes[k].get();
        for (unsigned k = 0; k < latency_buckets; ++k) lat[k] += l->latency[k].get();
        dropped += l->dropped.get();
    }
    uint64_t handled = 0;
    for (uint64_t v : lat) handled += v;
    auto percentile = [&](double q) -> uint64_t {
        if (!handled) return 0;
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(handled - 1)) + 1;
        uint64_t seen = 0;
        for (unsigned k = 0; k < latency_buckets; ++k) {
            seen += lat[k];
            if (seen >= rank) return latency_bucket_top(k);
        }
        return latency_bucket_top(latency_buckets - 1);
    };
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long uptime = now.tv_sec - m_started.tv_sec;
    const uint64_t total = m_st.next_id.load() - 1;
    std::string x;
    x.reserve(4096);
    x += "<stats version=\"1\" uptime_s=\"" + std::to_string(uptime) + "\" loops=\"" +
         std::to_string(m_loops.size()) + "\">\n";
    x += "  <connections now=\"" + std::to_string(m_st.connections.load()) + "\" total=\"" +
         std::to_string(total) + "\" refused=\"" + std::to_string(m_refused.load()) + "\"/>\n";
    x += "  <messages in=\"" + std::to_string(in) + "\" out=\"" + std::to_string(out) +
         "\" bytes_in=\"" + std::to_string(bin) + "\" bytes_out=\"" + std::to_string(bout) +
         "\"/>\n";
    x += "  <latency handled=\"" + std::to_string(handled) + "\" p50_ns=\"" +
         std::to_string(percentile(0.50)) + "\" p99_ns=\"" + std::to_string(percentile(0.99)) +
         "\"/>\n";
    x += "  <monitors attached=\"" + std::to_string(attached_now) + "\" total=\"" +
         std::to_string(m_monitors_total.load()) + "\" dropped=\"" + std::to_string(dropped) +
         "\"/>\n";
    x += "  <errors>\n";
    for (unsigned k = 0; k < code_buckets; ++k) {
        if (!codes[k]) continue;
        const int32_t code = k ? known_codes[k - 1] : 0;
        x += "    <error name=\"" + std::string(k ? zor_result_name(code) : "other") +
             "\" code=\"" + std::to_string(code) + "\" count=\"" + std::to_string(codes[k]) +
             "\"/>\n";
    }
    x += "  </errors>\n  <interfaces>\n";
    {
        names_locked locked(m_st);
        msg_dispatcher& d = m_st.core.get_dispatcher();
        for (unsigned s = 0; s < counted_slots; ++s) {
            const msg_handler* h = s ? d.get_handler(static_cast<int>(s)) : nullptr;
            uint64_t ic = 0, ie = 0;
            for (unsigned k = 0; k < counted_methods; ++k) {
                ic += calls[s * counted_methods + k];
                ie += errors[s * counted_methods + k];
            }
            if (!h && !ic && !ie) continue;
            x += "    <interface ifid=\"" + (s ? std::to_string(s) : std::string("other")) +
                 "\" name=\"" + (h ? xml_escaped(h->get_name()) : std::string()) + "\" calls=\"" +
                 std::to_string(ic) + "\" errors=\"" + std::to_string(ie) + "\"";
            if (!ic && !ie) {
                x += "/>\n";
                continue;
            }
            x += ">\n";
            for (unsigned k = 0; k < counted_methods; ++k) {
                const uint64_t mc = calls[s * counted_methods + k];
                const uint64_t me = errors[s * counted_methods + k];
                if (!mc && !me) continue;
                const char* name = h && k ? h->get_method_name(static_cast<int>(k)) : nullptr;
                x += "      <method id=\"" + (k ? std::to_string(k) : std::string("other")) +
                     "\" name=\"" + xml_escaped(name) + "\" calls=\"" + std::to_string(mc) +
                     "\" errors=\"" + std::to_string(me) + "\"/>\n";
            }
            x += "    </interface>\n";
        }
        x += "  </interfaces>\n";
        if (m_st.settings.extra_counters) {
            std::vector<std::pair<std::string, uint64_t>> extra;
            m_st.settings.extra_counters(extra);
            x += "  <counters>\n";
            for (const auto& [name, value] : extra)
                x += "    <counter name=\"" + xml_escaped(name.c_str()) + "\" value=\"" +
                     std::to_string(value) + "\"/>\n";
            x += "  </counters>\n";
        }
    }
    x += "</stats>\n";
    if (x.size() > max_text) return c.send_reply(hdr, ERR_FORMAT);
    return c.send_reply_raw(hdr, 0, x.c_str(), x.size());
}

}  // namespace zor
