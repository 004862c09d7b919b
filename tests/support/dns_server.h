// A small DNS server for tests, on a UDP port of 127.0.0.1 that the kernel picks: it answers
// A, AAAA and SRV questions from records the test sets (and may change while it runs), with
// "no such name" for any other name, and can be told to stay silent. What the resolver of
// the library is pointed at (ZOR_DNS_SERVER, resolver_settings), so that no test depends on
// the machine's own configuration.
//
// Free of a test framework, like timing.h. Thread safety: the records may be set from any
// thread while the server answers on its own.
#ifndef ZOR_TESTS_SUPPORT_DNS_SERVER_H
#define ZOR_TESTS_SUPPORT_DNS_SERVER_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zor {
namespace test {

class dns_server {
   public:
    struct srv_record {
        uint16_t priority, weight, port;
        std::string target;
    };

    dns_server();   // binds and starts answering; ok() tells whether it could
    ~dns_server();  // stops and joins its thread
    dns_server(const dns_server&) = delete;
    dns_server& operator=(const dns_server&) = delete;

    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    // "127.0.0.1:PORT", as ZOR_DNS_SERVER takes it.
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // The addresses of name: IPv4 ones dotted, IPv6 ones as inet_pton reads them.
    // Replaces what name had; an empty list removes the name.
    void set_host(const std::string& name, const std::vector<std::string>& ips);
    // The SRV records of name, replacing what it had.
    void set_srv(const std::string& name, const std::vector<srv_record>& records);
    // Silent: questions are read and never answered (a server that is down or lost).
    void set_silent(bool silent);
    // Questions answered so far.
    unsigned answered() const;

   private:
    void serve();
    std::string answer(const unsigned char* q, size_t n);

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    mutable std::mutex m_lock;
    struct host {
        std::string name;
        std::vector<std::string> ips;
    };
    struct service {
        std::string name;
        std::vector<srv_record> records;
    };
    std::vector<host> m_hosts;
    std::vector<service> m_services;
    bool m_silent = false;
    unsigned m_answered = 0;
    std::thread m_thread;
};

}  // namespace test
}  // namespace zor

#endif
