// Name lookup through c-ares: host names (hosts file, then DNS) and SRV records, each lookup
// on a channel of its own, polled here until its answer or its deadline.
#include "net/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <zor/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace zor {

// Milliseconds of the monotonic clock, which setting the system time does not move. Deadlines in
// this code are absolute values of it, not durations: 2 s and 500000000 ns give 2500.
int64_t net_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The buffer has room for either family. An endpoint of another family, such as one not yet filled
// in, gives an empty string.
std::string endpoint::ip() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, text,
                  sizeof text);
    } else if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, text, sizeof text);
    }
    return text;
}

// Converts from network byte order. Anything that is not IPv6 is read as IPv4.
uint16_t endpoint::port() const {
    if (sa.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
}

std::string endpoint::text() const {
    return (sa.ss_family == AF_INET6 ? "[" + ip() + "]" : ip()) + ":" + std::to_string(port());
}

// Turns IP text into an endpoint without a lookup, trying IPv4 before IPv6. It works on a local
// copy, so out is unchanged when the text is neither.
bool numeric_endpoint(const std::string& host, uint16_t port, endpoint& out) {
    endpoint e;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&e.sa);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.sa);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        e.len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        e.len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    out = e;
    return true;
}

// The setting wins over the environment. An empty result makes channel::open keep the servers that
// c-ares finds in the machine's configuration.
std::string dns_server_of(const resolver_settings& s) {
    if (!s.dns_server.empty()) return s.dns_server;
    const char* env = std::getenv("ZOR_DNS_SERVER");
    return env ? std::string(env) : std::string();
}

namespace {

// The library's global state, set up once for the process (a no-op on Linux today, but
// c-ares asks for it before any channel).
int library_ready() {
    // call_once lets concurrent first lookups wait for a single initialisation. The status is
    // kept, so later callers see the same result.
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status;
}

// "IP", "IP:PORT" or "[IPv6]:PORT" as c-ares' server list wants it ("IP:PORT",
// "[IPv6]:PORT"); "" when the text is none of these.
std::string server_csv(const std::string& text) {
    // Port 53 stands unless the text names another, so "[::1]" also gets it.
    std::string host = text, port = "53";
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return std::string();
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::string();
            port = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon means IP:PORT. A bare IPv6 address such as "::1" has at least two and
        // stays whole as the host.
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    endpoint e;
    // The port passed here does not matter: e serves to check the host and to tell its family.
    if (!numeric_endpoint(host, 53, e)) return std::string();
    // The tests on length and digits come before std::stoi, which would throw on text that is no
    // number or is out of range. Five digits, at most 99999, fit an int.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
        return std::string();
    return e.family() == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

// One lookup's channel: made with the server of the settings (and then none of the
// machine's search domains: a named server answers names as given), destroyed at the end.
class channel {
   public:
    // A channel that was never initialised must not be destroyed.
    ~channel() {
        if (m_ready) ares_destroy(m_channel);
    }

    // Must succeed before get or run is used. Returns 0, or an error code with err filled in.
    int open(const resolver_settings& s, std::string& err) {
        if (library_ready() != ARES_SUCCESS) {
            err = "the resolver library did not start";
            return ERR_FAILED;
        }
        const std::string server = dns_server_of(s);
        std::string csv;
        if (!server.empty()) {
            csv = server_csv(server);
            if (csv.empty()) {
                // Says when the bad address came from the environment, since the caller's own
                // settings would not show it.
                err = "not a DNS server address (IP, IP:PORT or [IPv6]:PORT): '" + server + "'" +
                      (s.dns_server.empty() ? " (from ZOR_DNS_SERVER)" : "");
                return ERR_BAD_PARAM;
            }
        }
        ares_options o{};
        // The mask tells c-ares which fields of o to read; a field without its bit is ignored.
        int mask = ARES_OPT_LOOKUPS;
        // The hosts file first, then DNS: "localhost" and the machine's own names work
        // without a server.
        char lookups[] = "fb";
        o.lookups = lookups;
        if (!csv.empty()) {
            mask |= ARES_OPT_DOMAINS;
            o.domains = nullptr;
            o.ndomains = 0;
        }
        const int r = ares_init_options(&m_channel, &o, mask);
        if (r != ARES_SUCCESS) {
            err = std::string("cannot start a lookup: ") + ares_strerror(r);
            return ERR_FAILED;
        }
        // Set before the server list is applied, so that the destructor also frees the channel
        // when that step fails.
        m_ready = true;
        if (!csv.empty()) {
            // Replaces the servers taken from the machine's configuration with the named one.
            const int rs = ares_set_servers_ports_csv(m_channel, csv.c_str());
            if (rs != ARES_SUCCESS) {
                err = "cannot use the DNS server " + server + ": " + ares_strerror(rs);
                return ERR_BAD_PARAM;
            }
        }
        return 0;
    }

    ares_channel get() { return m_channel; }

    // Runs the channel until *done or the deadline. Returns 0 once done, ERR_TIMEOUT at
    // the deadline (the lookups still open are cancelled: their callbacks run now).
    int run(const bool* done, int64_t deadline_ms) {
        // Tested before the first wait because a callback may already have run while the lookup
        // was being started, for instance on an answer from the hosts file.
        while (!*done) {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            // An entry of socks is valid only where its bits are set, so the loop below copies
            // just those into p.
            const int bits = ares_getsock(m_channel, socks, ARES_GETSOCK_MAXNUM);
            pollfd p[ARES_GETSOCK_MAXNUM];
            nfds_t n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short ev = 0;
                if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
                if (ev == 0) continue;
                p[n++] = pollfd{socks[i], ev, 0};
            }
            const int64_t left = deadline_ms - net_now_ms();
            if (left <= 0) {
                // Cancelling makes the pending callback run now, while the caller's lookup struct
                // is alive. That struct is declared after the channel and so is destroyed before
                // it; a query left open would write to it too late.
                ares_cancel(m_channel);
                return ERR_TIMEOUT;
            }
            // 1500 ms left becomes 1 s and 500000 us.
            timeval max{static_cast<time_t>(left / 1000),
                        static_cast<suseconds_t>((left % 1000) * 1000)};
            timeval tv{};
            // Gives the shorter of the time left and the resolver's own next timeout, so that
            // retries happen on time.
            const timeval* t = ares_timeout(m_channel, &max, &tv);
            // Rounds up to whole milliseconds. Rounding down would turn the last fraction into 0
            // and make the loop spin.
            int wait_ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
            const int r = poll(p, n, wait_ms);
            if (r < 0 && errno != EINTR) {
                // Saved because the cancel may change errno, which the callers read for their
                // message.
                const int e = errno;
                ares_cancel(m_channel);
                errno = e;
                return ERR_FAILED;
            }
            if (r <= 0) {
                // A timeout of the resolver's own (a retry, the next server).
                ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            for (nfds_t i = 0; i < n; ++i) {
                const short re = p[i].revents;
                if (re == 0) continue;
                // Errors and hang-ups are passed on as readiness, so that c-ares touches the
                // socket, finds the failure and can move on. ARES_SOCKET_BAD means nothing to do
                // in that direction.
                ares_process_fd(m_channel,
                                (re & (POLLIN | POLLERR | POLLHUP)) ? p[i].fd : ARES_SOCKET_BAD,
                                (re & (POLLOUT | POLLERR)) ? p[i].fd : ARES_SOCKET_BAD);
            }
        }
        return 0;
    }

   private:
    ares_channel m_channel = nullptr;
    bool m_ready = false;
};

// Why a lookup failed, for people.
std::string lookup_failure(const std::string& what, int status) {
    // Three statuses share one message because they mean the same to a user: the name gives no
    // usable record.
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
            return "no such name: " + what;
        case ARES_ECONNREFUSED:
            return "cannot look up " + what +
                   ": the DNS server refused to answer, or none could be reached";
        default:
            return "cannot look up " + what + ": " + ares_strerror(status);
    }
}

// Filled by host_answered through the void pointer given to c-ares, and read once run has returned
// 0. It must stay at the same address until then.
struct host_lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<endpoint> found;
};

// Also runs on a cancelled lookup, with a failing status. The callback owns info and has to free
// it on each path.
void host_answered(void* arg, int status, int, ares_addrinfo* info) {
    auto* q = static_cast<host_lookup*>(arg);
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS || !info) {
        if (info) ares_freeaddrinfo(info);
        return;
    }
    std::vector<endpoint> v4, v6;
    for (ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) {
        // Guards the memcpy below, whose target is a sockaddr_storage.
        if (!n->ai_addr || n->ai_addrlen > static_cast<int>(sizeof(sockaddr_storage))) continue;
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
        endpoint e;
        std::memcpy(&e.sa, n->ai_addr, static_cast<size_t>(n->ai_addrlen));
        e.len = static_cast<socklen_t>(n->ai_addrlen);
        // Compares the raw address bytes, so an address listed twice is tried once. The order
        // within a family is kept.
        auto same = [&](const endpoint& o) {
            return o.len == e.len && std::memcmp(&o.sa, &e.sa, e.len) == 0;
        };
        std::vector<endpoint>& into = n->ai_family == AF_INET6 ? v6 : v4;
        if (std::none_of(into.begin(), into.end(), same)) into.push_back(e);
    }
    ares_freeaddrinfo(info);
    // Alternate the families, IPv6 first: a network where one family is broken costs one
    // attempt's delay, not every address of that family in turn.
    for (size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
        // With IPv6 addresses A and B and one IPv4 address X, found becomes A, X, B.
        if (i < v6.size()) q->found.push_back(v6[i]);
        if (i < v4.size()) q->found.push_back(v4[i]);
    }
}

struct srv_lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<srv_target> found;
};

// abuf belongs to c-ares and is valid only during the call, so the records are copied into found.
void srv_answered(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* q = static_cast<srv_lookup*>(arg);
    q->done = true;
    q->status = status;
    if (status != ARES_SUCCESS) return;
    ares_srv_reply* replies = nullptr;
    // The parse result replaces the status, so an answer that cannot be read counts as a failed
    // lookup.
    q->status = ares_parse_srv_reply(abuf, alen, &replies);
    if (q->status != ARES_SUCCESS) return;
    for (ares_srv_reply* r = replies; r; r = r->next) {
        srv_target t;
        t.priority = r->priority;
        t.weight = r->weight;
        t.port = r->port;
        // Trailing dots are removed after this, which turns the root name "." into an empty host;
        // resolve_srv relies on that to spot a service that is not offered.
        t.host = r->host ? r->host : "";
        while (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
        q->found.push_back(std::move(t));
    }
    ares_free_data(replies);
}

}  // namespace

// IP text is answered directly, with no channel and no DNS server involved. out is written only on
// success.
int resolve_host(const std::string& host, uint16_t port, int64_t deadline_ms,
                 const resolver_settings& s, std::vector<endpoint>& out, std::string& err) {
    endpoint e;
    if (numeric_endpoint(host, port, e)) {
        out.assign(1, e);
        return 0;
    }
    channel ch;
    int r = ch.open(s, err);
    if (r < 0) return r;
    host_lookup q;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type and protocol keeps the same address from coming back once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No service: the port is set here, so that port 0 (a listener's "any") passes too.
    ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, host_answered, &q);
    // A negative result other than the timeout comes from poll, with errno still set. The outcome
    // of the lookup itself is in q.status.
    r = ch.run(&q.done, deadline_ms);
    if (r == ERR_TIMEOUT) {
        err = "no answer for the name " + host + " within the time limit";
        return ERR_TIMEOUT;
    }
    if (r < 0) {
        err = "cannot look up " + host + ": " + std::strerror(errno);
        return ERR_FAILED;
    }
    if (q.status != ARES_SUCCESS) {
        err = lookup_failure(host, q.status);
        return ERR_FAILED;
    }
    if (q.found.empty()) {
        err = "no IPv4 or IPv6 address for the name " + host;
        return ERR_FAILED;
    }
    // The lookup was made without a service, so the port is written into the addresses here, at
    // the place their family keeps it.
    for (endpoint& f : q.found) {
        if (f.family() == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&f.sa)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in*>(&f.sa)->sin_port = htons(port);
    }
    out = std::move(q.found);
    return 0;
}

int resolve_srv(const std::string& name, int64_t deadline_ms, const resolver_settings& s,
                std::vector<srv_target>& out, std::string& err) {
    channel ch;
    int r = ch.open(s, err);
    if (r < 0) return r;
    srv_lookup q;
    // Asks for exactly this name; ares_query applies no search domains.
    ares_query(ch.get(), name.c_str(), ns_c_in, ns_t_srv, srv_answered, &q);
    r = ch.run(&q.done, deadline_ms);
    if (r == ERR_TIMEOUT) {
        err = "no answer for the SRV records of " + name + " within the time limit";
        return ERR_TIMEOUT;
    }
    if (r < 0) {
        err = "cannot look up SRV " + name + ": " + std::strerror(errno);
        return ERR_FAILED;
    }
    if (q.status != ARES_SUCCESS) {
        err = lookup_failure("SRV " + name, q.status);
        return ERR_FAILED;
    }
    // A single record whose target is "." says that the service is not offered there.
    if (q.found.empty() || (q.found.size() == 1 && q.found[0].host.empty())) {
        err = "no service behind the SRV records of " + name;
        return ERR_FAILED;
    }
    // Among several records, those without a host cannot be connected to and are dropped before
    // the order is drawn.
    q.found.erase(std::remove_if(q.found.begin(), q.found.end(),
                                 [](const srv_target& t) { return t.host.empty(); }),
                  q.found.end());
    order_srv(q.found, s.srv_seed);
    out = std::move(q.found);
    return 0;
}

// Sorts by priority, lowest first, then shuffles by weight within a priority. The stable sort
// keeps equal records in the order received, so a fixed seed gives a repeatable result for the
// same input.
void order_srv(std::vector<srv_target>& records, uint64_t seed) {
    std::stable_sort(records.begin(), records.end(), [](const srv_target& a, const srv_target& b) {
        return a.priority < b.priority;
    });
    // Seed 0 asks for a random one, so separate clients spread over the servers.
    std::mt19937_64 rng(seed != 0 ? seed : std::random_device{}());
    // Within each priority: draw one record at a time, each with a chance of its weight
    // among the weights left (a weight of 0 counts as a small share, so it may still come
    // first now and then rather than never).
    for (size_t begin = 0; begin < records.size();) {
        size_t end = begin;
        while (end < records.size() && records[end].priority == records[begin].priority) ++end;
        // Stops before the last record of the group, which has no rival left to be drawn against.
        for (size_t pos = begin; pos + 1 < end; ++pos) {
            uint64_t total = 0;
            // Weights 10 and 0 give shares of 1001 and 1, a total of 1002, so the second record
            // comes first about once in 1002 draws. The added 1 also keeps total above 0, which
            // the range 0 to total - 1 needs.
            for (size_t i = pos; i < end; ++i) total += records[i].weight * 100u + 1u;
            uint64_t pick = std::uniform_int_distribution<uint64_t>(0, total - 1)(rng);
            size_t chosen = pos;
            for (size_t i = pos; i < end; ++i) {
                const uint64_t share = records[i].weight * 100u + 1u;
                // Walks the shares until pick falls inside one. With shares 1001 and 1, a pick of
                // 1000 takes the first; 1001 is reduced to 0 and takes the second.
                if (pick < share) {
                    chosen = i;
                    break;
                }
                pick -= share;
            }
            // Moves the chosen record to pos and shifts those before it one place right, keeping
            // their order: choosing C from A, B, C gives C, A, B.
            std::rotate(records.begin() + static_cast<std::ptrdiff_t>(pos),
                        records.begin() + static_cast<std::ptrdiff_t>(chosen),
                        records.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
        }
        begin = end;
    }
}

}  // namespace zor
