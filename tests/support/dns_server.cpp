// The tests' DNS server: one UDP socket, a thread that reads questions and writes answers
// built from the records of the moment.
#include "dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zor {
namespace test {

namespace {

// Questions of other types still get an answer, with no records in it.
constexpr uint16_t type_a = 1, type_aaaa = 28, type_srv = 33;

// DNS numbers go high byte first: 0x1234 becomes 0x12, then 0x34.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}

// A name in the labels of the wire ("a.b" -> 1 'a' 1 'b' 0).
std::string wire_name(const std::string& name) {
    // For "a.b" the first round ends at the dot at 1, the second finds none and takes the size, 3,
    // as its end. An empty name gives just the closing zero byte, and a trailing dot adds nothing.
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out += static_cast<char>(dot - start);
        out.append(name, start, dot - start);
        start = dot + 1;
    }
    out += '\0';
    return out;
}

// DNS names compare without regard to case, so a resolver may change the case of its question.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

dns_server::dns_server() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // Port 0 lets the kernel choose a free port, which getsockname reads back. The pipe comes
    // last, so a failure leaves only the socket to close.
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        pipe2(m_wake, O_CLOEXEC) != 0) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(sin.sin_port);
    // Started last, because serve() uses the socket and the pipe at once.
    m_thread = std::thread([this] { serve(); });
}

dns_server::~dns_server() {
    // After a failed constructor there is no thread to stop. Otherwise the byte wakes serve() from
    // its endless poll, and the join must come before the descriptors it uses are closed.
    if (m_thread.joinable()) {
        char c = 0;
        (void)!::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int fd : {m_fd, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
}

// Replaces the whole list, so a name has one entry at most. An empty list makes the name unknown
// again unless it has SRV records.
void dns_server::set_host(const std::string& name, const std::vector<std::string>& ips) {
    std::lock_guard<std::mutex> g(m_lock);
    for (host& h : m_hosts) {
        if (same_name(h.name, name)) {
            h.ips = ips;
            return;
        }
    }
    m_hosts.push_back(host{name, ips});
}

void dns_server::set_srv(const std::string& name, const std::vector<srv_record>& records) {
    std::lock_guard<std::mutex> g(m_lock);
    for (service& s : m_services) {
        if (same_name(s.name, name)) {
            s.records = records;
            return;
        }
    }
    m_services.push_back(service{name, records});
}

void dns_server::set_silent(bool silent) {
    std::lock_guard<std::mutex> g(m_lock);
    m_silent = silent;
}

unsigned dns_server::answered() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_answered;
}

void dns_server::serve() {
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Stopping goes before answering: a question that waits at the same moment is dropped.
        if (p[1].revents) return;
        unsigned char q[512];
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        const ssize_t n = recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        const std::string a = answer(q, static_cast<size_t>(n));
        if (a.empty()) continue;
        sendto(m_fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
}

// The answer to the question in q (one question, as resolvers ask), or "" for none.
std::string dns_server::answer(const unsigned char* q, size_t n) {
    if (n < 12) return std::string();
    std::string name;
    size_t pos = 12;
    while (pos < n && q[pos] != 0) {
        const size_t len = q[pos];
        // A label has at most 63 bytes; larger values include compression pointers, which are
        // refused here. The second test keeps the label inside the packet.
        if (len > 63 || pos + 1 + len > n) return std::string();
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + pos + 1), len);
        pos += 1 + len;
    }
    // The name's zero byte, the type and the class take 1 + 2 + 2 bytes. For "a.b" pos goes 12,
    // 14, 16, so the question ends at 21.
    if (pos + 5 > n) return std::string();
    const size_t question_end = pos + 5;
    const uint16_t qtype = static_cast<uint16_t>(q[pos + 1] << 8 | q[pos + 2]);

    // Held to the end, so one answer never mixes records from before and after a set call.
    std::lock_guard<std::mutex> g(m_lock);
    // Returns before the count, so answered() leaves out questions met with silence.
    if (m_silent) return std::string();
    std::string records;
    uint16_t count = 0;
    bool known = false;
    const std::string owner = wire_name(name);
    auto begin_record = [&](uint16_t type) {
        records += owner;
        put16(records, type);
        put16(records, 1);  // class IN
        put32(records, 0);  // TTL 0: nothing of it may be kept
        ++count;
    };
    for (const host& h : m_hosts) {
        if (!same_name(h.name, name)) continue;
        // Addresses of either family make the name known: an AAAA question for an IPv4-only host
        // gets success with no records, not NXDOMAIN.
        known = !h.ips.empty();
        for (const std::string& ip : h.ips) {
            unsigned char b[16];
            // inet_pton also sorts the families, as it refuses text of the other one.
            if (qtype == type_a && inet_pton(AF_INET, ip.c_str(), b) == 1) {
                begin_record(type_a);
                put16(records, 4);
                records.append(reinterpret_cast<char*>(b), 4);
            } else if (qtype == type_aaaa && inet_pton(AF_INET6, ip.c_str(), b) == 1) {
                begin_record(type_aaaa);
                put16(records, 16);
                records.append(reinterpret_cast<char*>(b), 16);
            }
        }
    }
    for (const service& s : m_services) {
        if (!same_name(s.name, name)) continue;
        // Keeps what the host loop found, since a name may be both host and service.
        known = known || !s.records.empty();
        if (qtype != type_srv) continue;
        for (const srv_record& r : s.records) {
            begin_record(type_srv);
            const std::string target = wire_name(r.target);
            // Priority, weight and port take 6 bytes; the target "a.b" takes 5, giving a length of
            // 11.
            put16(records, static_cast<uint16_t>(6 + target.size()));
            put16(records, r.priority);
            put16(records, r.weight);
            put16(records, r.port);
            records += target;
        }
    }
    ++m_answered;
    // Copies the header, with the ID the resolver matches on, and the question. Whatever followed
    // the question is left out, so the last two header counts are zeroed below.
    std::string out(reinterpret_cast<const char*>(q), question_end);
    // A response, authoritative, recursion as asked for and available; NXDOMAIN for a
    // name that has nothing at all.
    out[2] = static_cast<char>(0x84 | (q[2] & 0x01));
    out[3] = static_cast<char>(0x80 | (known ? 0 : 3));
    out[4] = 0;
    out[5] = 1;  // one question
    out[6] = static_cast<char>(count >> 8);
    out[7] = static_cast<char>(count & 0xff);
    for (int i = 8; i < 12; ++i) out[static_cast<size_t>(i)] = 0;
    return out + records;
}

}  // namespace test
}  // namespace zor
