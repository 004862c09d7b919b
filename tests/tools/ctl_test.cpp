// End-to-end tests of zorctl: the real binary against the real zorhost, against a small
// server built from the library (a listener thread that reads with channel_recv_message
// and dispatches into a msg_dispatcher), and against scripted servers that answer
// garbage, too little, too late or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/dispatch.h>
#include <zor/protocol.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/dns_server.h"

namespace {

using zor_host_test::run_options;
using zor_host_test::run_result;
using zor_host_test::show;
using zor_host_test::temp_dir;

#ifdef ZORCTL_PATH
// The build passes the path of the binary as a macro. Without it the pointer is null, and
// REQUIRE_ZORCTL turns that into a skipped test instead of a failed launch.
const char* const zorctl_path = ZORCTL_PATH;
#else
const char* const zorctl_path = nullptr;
#endif
#ifdef ZORHOST_PATH
// Null has the same meaning as for zorctl_path, but it is checked apart from it, by REQUIRE_HOST
// and the shm test, so that tests against the library and scripted servers still run without
// zorhost.
const char* const zorhost_path = ZORHOST_PATH;
#else
const char* const zorhost_path = nullptr;
#endif

/* Running zorctl */

// zorctl with args, killed after 30 s (scaled); env as run_options::env.
run_result ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    run_options o;
    o.env = env;
    o.limit_ms = 30000;
    return zor_host_test::run_zorctl(args, o);
}

/* A minimal JSON reader, to check zorctl's --json output */

struct jvalue {
    // The kind decides which of the members below is filled. The rest keep their defaults, so
    // reading the wrong member gives false, 0 or an empty container rather than an error; tests
    // that must tell false from null compare the kind as well.
    enum kind_t { null_v, bool_v, num_v, str_v, arr_v, obj_v } kind = null_v;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<jvalue> a;
    // A vector of pairs rather than a map: it keeps the order of the document and also repeated
    // keys, so that o.size() can show that zorctl wrote a key twice.
    std::vector<std::pair<std::string, jvalue>> o;

    // A missing key, or a value that is not an object, gives a shared null value, so lookups can
    // be chained, as in v["pairs"]["a"], without checks between. The price is that "absent" and
    // "null" look alike here; has() tells them apart. Of repeated keys the first is returned.
    const jvalue& operator[](const std::string& key) const {
        static const jvalue none;
        for (const auto& m : o)
            if (m.first == key) return m.second;
        return none;
    }
    // Needed where a test must know that a member is there even if its value is null, or that it
    // was left out.
    bool has(const std::string& key) const {
        for (const auto& m : o)
            if (m.first == key) return true;
        return false;
    }
};

// A recursive descent parser with one cursor, m_p, which moves forward as text is consumed. A
// false result is final: nothing is rewound and the value may be half filled. It is strict where
// zorctl could go wrong (raw control characters, trailing text) and covers just the JSON that
// these tests need.
class jparser {
   public:
    explicit jparser(const std::string& t) : m_t(t) {}
    // One value with blanks around it must use up the whole text. Output such as a JSON document
    // followed by a stray message is therefore an error.
    bool parse(jvalue& v) {
        if (!value(v)) return false;
        ws();
        return m_p == m_t.size();
    }

   private:
    void ws() {
        while (m_p < m_t.size() && std::strchr(" \t\r\n", m_t[m_p])) ++m_p;
    }
    // Moves the cursor only on a match, so value() can try one word after the other at the same
    // place. Near the end of the text, compare() sees fewer characters and reports a difference
    // instead of reading on.
    bool lit(const char* w) {
        size_t n = std::strlen(w);
        if (m_t.compare(m_p, n, w) != 0) return false;
        m_p += n;
        return true;
    }
    // Expects the cursor on the opening quote and leaves it behind the closing one. Decoded
    // characters are appended to s, which the caller must pass in empty. Text that ends before the
    // closing quote gives false.
    bool str(std::string& s) {
        if (m_t[m_p] != '"') return false;
        for (++m_p; m_p < m_t.size(); ++m_p) {
            unsigned char c = static_cast<unsigned char>(m_t[m_p]);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c < 0x20) return false;  // raw control characters are not JSON
            if (c != '\\') {
                s.push_back(static_cast<char>(c));
                continue;
            }
            // Steps from the backslash to the character behind it; a backslash as the very last
            // character has nothing to escape.
            if (++m_p >= m_t.size()) return false;
            char e = m_t[m_p];
            const char* simple = "\"\\/bfnrt";
            const char* mapped = "\"\\/\b\f\n\r\t";
            // The two arrays run in parallel: 'n' is at index 5 of simple, and index 5 of mapped
            // is the newline. The test of e is needed because strchr also finds the terminating
            // NUL, so a NUL byte after a backslash would count as a known escape.
            if (const char* f = std::strchr(simple, e); f && e) {
                s.push_back(mapped[f - simple]);
            } else if (e == 'u' && m_p + 4 < m_t.size()) {
                // The condition above made sure that four characters follow the 'u'. The cursor
                // moves over them here, and the loop's own increment then steps past the last one.
                unsigned cp = std::stoul(m_t.substr(m_p + 1, 4), nullptr, 16);
                m_p += 4;
                if (cp < 0x80) {
                    s.push_back(static_cast<char>(cp));
                } else if (cp < 0x800) {
                    s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
                    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
                } else {
                    s.push_back(static_cast<char>(0xe0 | (cp >> 12)));
                    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
                    s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
                }
            } else {
                return false;
            }
        }
        return false;
    }
    // Chooses by the first character after the blanks and calls itself for members and elements.
    // It stops right behind the value without looking at what follows; the caller decides whether
    // a comma, a bracket or the end of the text is allowed there.
    bool value(jvalue& v) {
        ws();
        if (m_p >= m_t.size()) return false;
        char c = m_t[m_p];
        if (c == '{') {
            v.kind = jvalue::obj_v;
            ++m_p;
            ws();
            // The empty object is handled before the loop, because the loop demands a key. That is
            // also what rejects a trailing comma: after ',' it comes round to str(), which fails
            // on '}'.
            if (m_p < m_t.size() && m_t[m_p] == '}') return ++m_p, true;
            for (;;) {
                ws();
                std::string k;
                if (m_p >= m_t.size() || !str(k)) return false;
                ws();
                if (m_p >= m_t.size() || m_t[m_p++] != ':') return false;
                jvalue m;
                if (!value(m)) return false;
                v.o.emplace_back(k, std::move(m));
                ws();
                if (m_p >= m_t.size()) return false;
                if (m_t[m_p] == ',') {
                    ++m_p;
                    continue;
                }
                return m_t[m_p++] == '}';
            }
        }
        if (c == '[') {
            v.kind = jvalue::arr_v;
            ++m_p;
            ws();
            // As with objects, an empty array ends here, and "[1,]" fails because value() finds no
            // value at the ']'.
            if (m_p < m_t.size() && m_t[m_p] == ']') return ++m_p, true;
            for (;;) {
                jvalue e;
                if (!value(e)) return false;
                v.a.push_back(std::move(e));
                ws();
                if (m_p >= m_t.size()) return false;
                if (m_t[m_p] == ',') {
                    ++m_p;
                    continue;
                }
                return m_t[m_p++] == ']';
            }
        }
        if (c == '"') {
            v.kind = jvalue::str_v;
            return str(v.s);
        }
        if (lit("true")) return v.kind = jvalue::bool_v, v.b = true, true;
        if (lit("false")) return v.kind = jvalue::bool_v, v.b = false, true;
        if (lit("null")) return v.kind = jvalue::null_v, true;
        // Numbers are an optional minus sign and digits. A fraction or an exponent is not read:
        // for "1.5" the cursor stops at the '.', and the caller then fails because it expects a
        // separator or the end.
        size_t start = m_p;
        if (m_t[m_p] == '-') ++m_p;
        while (m_p < m_t.size() && std::isdigit(static_cast<unsigned char>(m_t[m_p]))) ++m_p;
        // No digit and no sign was consumed, so the character starts no kind of value. This is
        // where unknown words and stray punctuation end up.
        if (m_p == start) return false;
        v.kind = jvalue::num_v;
        v.n = std::stod(m_t.substr(start, m_p - start));
        return true;
    }
    // A reference, not a copy: the text must live as long as the parser. The callers here use a
    // temporary parser within one expression.
    const std::string& m_t;
    size_t m_p = 0;
};

::testing::AssertionResult parse_json(const std::string& text, jvalue& v) {
    // Tests parse several outputs into the same variable. Without the reset, strings and arrays
    // would grow onto those of the last document, since the parser only appends. References taken
    // into the old value are invalid after this.
    v = jvalue{};
    if (jparser(text).parse(v)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not valid JSON: " << text;
}

// The interface named name in a {"interfaces":[...]} document, or null.
const jvalue* find_interface(const jvalue& doc, const std::string& name) {
    // The result points into doc, so it is good only until doc is destroyed or parsed into again.
    // A document without "interfaces" gives an empty loop and null.
    for (const jvalue& i : doc["interfaces"].a)
        if (i["name"].s == name) return &i;
    return nullptr;
}

/* A server built from the library */

// A handler whose method table is made at run time: every method answers the text it
// received ("echo"-like), so the table's names and descriptions are all that differ.
class table_handler : public zor::msg_cache {
   public:
    struct row {
        std::string name, desc;
    };
    // The table holds raw pointers into the strings of m_rows. They must therefore be taken from
    // the member, after the move, and m_rows must not change afterwards.
    table_handler(std::string name, std::vector<row> rows)
        : m_name(std::move(name)), m_rows(std::move(rows)) {
        // Slot 0 stays empty so that the first row gets method id 1. The count given to set_cache
        // includes it: two rows make a table of 3, which zorctl shows as "3 method ids" in
        // introspect but as 2 in the METHODS column.
        m_table.push_back({nullptr, nullptr, nullptr});
        for (const row& r : m_rows)
            m_table.push_back(
                {r.name.c_str(), zor::to_msg_fun(&table_handler::answer_text), r.desc.c_str()});
        set_cache(m_table.data(), static_cast<unsigned>(m_table.size()));
    }
    const char* get_name() const override { return m_name.c_str(); }

   protected:
    // Without text the reply is sent without text too, so a bare call shows an empty line.
    // Otherwise the text goes through "%s", because it comes from the command line and a '%' in it
    // must not be read as a format.
    int answer_text(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        if (!*para) return ch->send_reply(hdr, 0);
        return ch->send_reply(hdr, 0, "%s", para);
    }

   private:
    std::string m_name;
    std::vector<row> m_rows;
    std::vector<zor::msg_cache::method> m_table;
};

// The connection of the library server: writes what the library builds to the socket.
class socket_channel : public zor::channel {
   public:
    socket_channel(zor::msg_dispatcher* d, int fd) : zor::channel(d), m_fd(fd) {}
    // send() may take just a part of the data, so the loop goes on from where it stopped; the
    // result is the full length or ERR_CLOSED. MSG_NOSIGNAL matters because zorctl may already
    // have gone: a SIGPIPE would end the whole test program.
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        unsigned done = 0;
        while (done < len) {
            ssize_t n = send(m_fd, data + done, len - done, MSG_NOSIGNAL);
            if (n <= 0) return zor::ERR_CLOSED;
            done += static_cast<unsigned>(n);
        }
        return static_cast<int>(len);
    }

   private:
    // Borrowed: serve() of lib_server opens and closes the descriptor, and the channel must not
    // outlive it.
    int m_fd;
};

// Serves a dispatcher on a local socket, one connection at a time, on its own thread.
class lib_server {
   public:
    // The order is what keeps the dispatcher free of locks: setup registers the handlers on the
    // calling thread, and the serving thread starts only afterwards. If the socket cannot be made,
    // no thread is started and ok() is false, which tests must check first.
    explicit lib_server(const std::function<void(zor::msg_dispatcher&)>& setup) {
        setup(m_dispatcher);
        m_path = m_dir.path() + "/lib.sock";
        m_listener = domain_create_server(m_path.c_str());
        if (m_listener >= 0) m_thread = std::thread([this] { serve(); });
    }
    // The thread must be joined before the listener is closed and the members go, since it uses
    // both. It looks at m_stop after each poll, so the wait is about 50 ms when it is idle.
    ~lib_server() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    bool ok() const { return m_listener >= 0; }
    std::string address() const { return "unix:" + m_path; }

   private:
    // Both loops poll with a short timeout instead of blocking in accept or in a read, so that the
    // destructor can end them even while a client is connected and silent.
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            socket_channel ch(&m_dispatcher, fd);
            while (!m_stop) {
                pollfd c{fd, POLLIN, 0};
                if (poll(&c, 1, 50) <= 0) continue;
                vodavu::packet pkt;
                // A result other than 0 ends this connection, and the outer loop waits for the
                // next one. That is the normal way out, as zorctl hangs up when it is done.
                if (channel_recv_message(fd, &ch, pkt) != 0) break;
                const char* msg = pkt.bptr();
                zor::msg_hdr hdr;
                // The packet starts with the header, and the text follows it directly. The header
                // is copied because the bytes in the packet need not be aligned for the struct.
                std::memcpy(&hdr, msg, sizeof hdr);
                ch.on_message(hdr, msg + sizeof hdr);
            }
            close(fd);
        }
    }

    // Owns the folder of the socket. Declared first and so destroyed last, after the dispatcher
    // and the thread object.
    temp_dir m_dir;
    std::string m_path;
    zor::msg_dispatcher m_dispatcher;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Holds what needs escaping in one of the output forms: quotes and a backslash for JSON, and
// quotes, angle brackets and an ampersand for XML. Tests compare it after decoding, so an escape
// that is missing or applied twice shows up.
const char quirky_desc[] = "say \"hi\" \\ then <bye> & go";

// meta, an "echo" interface and one whose description holds quotes and a backslash.
void small_setup(zor::msg_dispatcher& d) {
    // The order of registration gives the ids that the tests rely on: meta is 1, echo is 2 and
    // quirk is 3.
    d.register_handler(new table_handler("echo", {{"echo", "text;text"}, {"again", ""}}), false);
    d.register_handler(new table_handler("quirk", {{"odd", quirky_desc}, {"plain", "p"}}), false);
}

// As small_setup, then so many interfaces that the description outgrows the 16-bit size
// field and "msgs" must answer with an error.
void big_setup(zor::msg_dispatcher& d) {
    small_setup(d);
    // These 24 rows are shared by the filler interfaces. Each description has at least 54
    // characters, which makes more than 1200 bytes for an interface before names and markup are
    // counted.
    std::vector<table_handler::row> rows;
    for (int m = 0; m < 24; ++m)
        rows.push_back(
            {"method_" + std::to_string(m),
             "a description long enough to make the whole text big " + std::to_string(m)});
    // Fills the dispatcher up to one below its limit. The fallback test counts 127 interfaces, so
    // 124 of them are fillers, and their descriptions alone come to over 160000 bytes, far beyond
    // the 65535 that a 16-bit size can express.
    for (int i = 0; d.get_handler_count() < d.get_max_handler() - 1; ++i)
        d.register_handler(new table_handler("filler_" + std::to_string(i), rows), false);
}

/* Scripted servers */

// Builds one frame.
std::string frame(uint32_t reply_to, int32_t hret, uint16_t ifid, uint16_t method,
                  const std::string& text, uint8_t flag = zor::FLAG_REPLY, bool nul = true) {
    // Starts from zeros, so the fields not set below, the serial among them, are 0. The header is
    // copied into the frame as it lies in memory, which suits a client on the same machine.
    zor::msg_hdr h{};
    h.magic = MSG_MAGIC;
    h.reply = reply_to;
    h.hret = hret;
    h.ifid = ifid;
    h.method = method;
    // The size counts the terminating NUL: "num=1;" gives 7. An empty text has size 0 and no NUL
    // at all. With nul false, size and bytes still agree but the terminator is missing, which is
    // the broken frame one test needs.
    h.size = static_cast<uint16_t>(text.empty() ? 0 : text.size() + (nul ? 1 : 0));
    h.flag = flag;
    std::string f(reinterpret_cast<const char*>(&h), sizeof h);
    f += text;
    if (!text.empty() && nul) f.push_back('\0');
    return f;
}

// What a responder wants done for one command. With no bytes and close false the server stays
// silent and keeps the connection, which makes zorctl run into its timeout.
struct response {
    std::string bytes;   // sent as they are (nothing at all when empty)
    bool close = false;  // close the connection after sending
};
using responder = std::function<response(const zor::msg_hdr&, const std::string& text)>;

// Accepts connections on a local or TCP socket and answers each command with what the
// responder makes of it. trickle writes the answer one byte at a time.
class scripted_server {
   public:
    // Whichever socket is made, the thread starts last, when the address is known and the members
    // are ready. On failure there is no thread and ok() is false.
    explicit scripted_server(responder r, bool tcp = false, bool trickle = false)
        : m_respond(std::move(r)), m_trickle(trickle) {
        if (tcp) {
            m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            // The port in the address is 0, so the kernel picks a free one and parallel test runs
            // do not collide. getsockname then reads the chosen port back into a, from which the
            // address string is built.
            if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(m_listener, 8) != 0 ||
                getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                close(m_listener);
                m_listener = -1;
                return;
            }
            m_address = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        } else {
            std::string path = m_dir.path() + "/scripted.sock";
            m_listener = domain_create_server(path.c_str());
            m_address = "unix:" + path;
        }
        if (m_listener >= 0) m_thread = std::thread([this] { serve(); });
    }
    ~scripted_server() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) close(m_listener);
    }
    bool ok() const { return m_listener >= 0; }
    const std::string& address() const { return m_address; }
    // Returns a copy taken under the lock, because the serving thread may be appending. Tests can
    // then walk through it without holding anything.
    std::vector<zor::msg_hdr> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

   private:
    // Reads len bytes; false when the peer closed or the server stops.
    bool read_all(int fd, char* buf, size_t len) {
        // A stream may deliver the wanted bytes in pieces, so they are collected until len is
        // reached. The poll keeps the thread able to see m_stop; when that ends the loop early,
        // got is still short of len and the result is false.
        size_t got = 0;
        while (got < len && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, buf + got, len - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return got == len;
    }
    // Serves one connection at a time and reads whole commands from it: the header first, then as
    // many bytes of text as the header names. Reading fails when zorctl hangs up or the server
    // stops, and both lead to the close below.
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            for (;;) {
                zor::msg_hdr h{};
                if (!read_all(fd, reinterpret_cast<char*>(&h), sizeof h)) break;
                std::string text(h.size, '\0');
                if (h.size && !read_all(fd, text.data(), h.size)) break;
                // Cuts the text at its NUL, so that responders can compare it with plain strings
                // such as "ifid=1;".
                text.resize(strnlen(text.c_str(), text.size()));
                {
                    // The header is stored before the answer goes out. Once zorctl has its reply
                    // and exits, the command is therefore already in received(), and tests need
                    // not wait for it.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.push_back(h);
                }
                response r = m_respond(h, text);
                if (m_trickle) {
                    // One send for each byte with a pause between, so that the client has to put
                    // header and text together from many short reads.
                    for (char c : r.bytes) {
                        send(fd, &c, 1, MSG_NOSIGNAL);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                } else if (!r.bytes.empty()) {
                    send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
                }
                if (r.close) break;
            }
            close(fd);
        }
    }

    temp_dir m_dir;
    // Runs on the serving thread. State that a responder captures from a test needs a lock, and it
    // has to be declared before the server so that it is destroyed after the thread has been
    // joined.
    responder m_respond;
    bool m_trickle;
    std::string m_address;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<zor::msg_hdr> m_received;
    std::thread m_thread;
};

// A peer whose "msgs" fails: it answers inum, iname and mnum for meta alone, and "exec"
// of meta.inum; everything else gets ERR_UNSUPPORTED.
response meta_without_msgs(const zor::msg_hdr& h, const std::string& text) {
    // Success reply to the command at hand: reply carries the command's serial, which is how
    // zorctl finds its answer, and ifid and method are repeated from the command.
    auto answer = [&](const std::string& t) {
        return response{frame(h.serial, 0, h.ifid, h.method, t)};
    };
    if (h.ifid == 1 && h.method == 1) return answer("num=1;");
    // Knows one interface, id 1. Another id or a missing text gives ERR_NOT_FOUND, in the header
    // and without a text.
    if (h.ifid == 1 && h.method == 2)
        return text == "ifid=1;" ? answer("name=\"meta\";")
                                 : response{frame(h.serial, zor::ERR_NOT_FOUND, 1, 2, "")};
    // 12 counts method id 0 as well, so "list" shows 11 for this peer, the same figure as for the
    // meta of a library server.
    if (h.ifid == 1 && h.method == 4) return answer("num=12;");
    // "exec" gets the method's name and, after the colon, its text, which is empty here. The reply
    // names the method that was run, interface 1 and method 1, and not "exec" itself.
    if (h.ifid == 1 && h.method == 8 && text == "meta.inum:")
        return response{frame(h.serial, 0, 1, 1, "num=1;")};
    return response{frame(h.serial, zor::ERR_UNSUPPORTED, h.ifid, h.method, "")};
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself; in a helper function it would leave the test running.
#define REQUIRE_ZORCTL() \
    if (!zorctl_path) GTEST_SKIP() << "zorctl is not built"

}  // namespace

/* Command line */

TEST(ctl_usage, bad_command_lines_exit_2) {
    REQUIRE_ZORCTL();
    temp_dir dir;
    // Every case names an address where nothing listens: a run that got as far as
    // connecting would exit 3, not 2.
    const std::string nowhere = "unix:" + dir.path() + "/none.sock";
    // One bad command line and a part of the message it must give on standard error.
    struct row {
        std::vector<std::string> args;
        const char* err;
    };
    // The limits follow from the 16-bit fields of the header: 65536 is one more than a method id
    // can hold, and 70000 characters do not fit a size of at most 65535. "-1" is caught as an
    // option before it is looked at as a number, which explains its message.
    const row rows[] = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"list", "extra"}, "usage: zorctl list"},
        {{"introspect", "a", "b"}, "usage: zorctl introspect [IF]"},
        {{"call"}, "usage: zorctl call IF.METHOD [TEXT]"},
        {{"call", "nodot"}, "expected IF.METHOD"},
        {{"call", ".m"}, "expected IF.METHOD"},
        {{"call", "a.b.c"}, "expected IF.METHOD"},
        {{"call", "a b.c"}, "expected IF.METHOD"},
        {{"send", "1"}, "usage: zorctl send IFID METHOD [TEXT]"},
        {{"send", "x", "1"}, "IFID must be a number"},
        {{"send", "1", "65536"}, "METHOD must be a number"},
        {{"send", "-1", "1"}, "unknown option '-1'"},
        {{"--timeout", "0", "list"}, "the timeout must be"},
        {{"--timeout", "soon", "list"}, "the timeout must be"},
        {{"list", "--timeout"}, "needs MS"},
        {{"--frobnicate", "list"}, "unknown option '--frobnicate'"},
        {{"--xml", "list"}, "--xml applies to introspect only"},
        {{"--xml", "--json", "introspect"}, "exclude each other"},
        {{"call", "a.b", std::string(70000, 'x')}, "too long"},
    };
    for (const row& r : rows) {
        // The address goes in front, so that rows ending in an option without its value, such as
        // "list --timeout", keep that option at the end.
        std::vector<std::string> args{"-a", nowhere};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.err);
        run_result res = ctl(args);
        EXPECT_EQ(res.status, 2) << show(res);
        EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
        // Usage errors leave standard output empty, so a script that reads it does not take a
        // message for an answer.
        EXPECT_EQ(res.out, "");
    }
    // Addresses: a malformed -a, a malformed ZOR_ADDRESS, -a without its value.
    run_result res = ctl({"-a", "pipe:/x", "list"});
    EXPECT_EQ(res.status, 2) << show(res);
    EXPECT_NE(res.err.find("unknown address 'pipe:/x'"), std::string::npos) << show(res);
    // Here the address comes from the environment, and the message has to say so by starting with
    // the variable's name. The status is 2, as with -a: the value is refused by its form, before a
    // connection is tried.
    res = ctl({"list"}, {"ZOR_ADDRESS=tcp:300.1.2.3:1"});
    EXPECT_EQ(res.status, 2) << show(res);
    EXPECT_NE(res.err.find("ZOR_ADDRESS: not a dotted-decimal IPv4 address: '300.1.2.3'"),
              std::string::npos)
        << show(res);
    res = ctl({"list"}, {"ZOR_ADDRESS=tcp:bad_name!:1"});
    EXPECT_EQ(res.status, 2) << show(res);
    EXPECT_NE(res.err.find("ZOR_ADDRESS: not an IP address or host name: 'bad_name!'"),
              std::string::npos)
        << show(res);
    res = ctl({"-a"});
    EXPECT_EQ(res.status, 2) << show(res);
    EXPECT_NE(res.err.find("needs ADDR"), std::string::npos) << show(res);
}

// Scripts depend on the exit codes, so their text in the help is checked along with the commands
// and options.
TEST(ctl_usage, help_documents_exit_status) {
    REQUIRE_ZORCTL();
    run_result res = ctl({"--help"});
    ASSERT_EQ(res.status, 0) << show(res);
    for (const char* part :
         {"list", "introspect [IF]", "call IF.METHOD [TEXT]", "send IFID METHOD [TEXT]",
          "--address", "--timeout", "--json", "--xml", "ZOR_ADDRESS", "Exit status", "  0  success",
          "  1  the peer answered with an error", "  2  usage error",
          "  3  connection or protocol failure"})
        EXPECT_NE(res.out.find(part), std::string::npos) << part;
    EXPECT_EQ(res.out.find("__complete"), std::string::npos) << "the helper stays hidden";
    res = ctl({"--version"});
    EXPECT_EQ(res.status, 0);
    // With position 0, rfind can match at the very start only, so this checks that the output
    // begins with the program's name.
    EXPECT_EQ(res.out.rfind("zorctl ", 0), 0u) << res.out;
}

/* Connections */

TEST(ctl_connect, host_not_running_exits_3) {
    REQUIRE_ZORCTL();
    temp_dir dir;
    const std::string sock = dir.path() + "/x.sock";
    run_result res = ctl({"-a", "unix:" + sock, "list"});
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_NE(res.err.find("cannot connect to unix:" + sock +
                           ": No such file or directory (is zorhost running?)"),
              std::string::npos)
        << show(res);

    // The default: zorhost's default socket, under XDG_RUNTIME_DIR.
    res = ctl({"call", "echo.echo", "x"}, {"XDG_RUNTIME_DIR=" + dir.path()});
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_NE(res.err.find("cannot connect to unix:" + dir.path() + "/zor/zorhost.sock"),
              std::string::npos)
        << show(res);

    // A TCP port where nothing listens: bind one, then close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The socket is bound but does not listen. Binding makes the kernel assign the port, and after
    // the close a connection to it is refused at once instead of timing out.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(s);
    const std::string tcp = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    res = ctl({"-a", tcp, "send", "1", "1"});
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_NE(res.err.find("cannot connect to " + tcp + ": Connection refused"), std::string::npos)
        << show(res);
}

// The default socket is only used in a folder private to this user, as zorhost makes it;
// a socket named with -a is used wherever it is.
TEST(ctl_connect, default_socket_folder_must_be_private) {
    REQUIRE_ZORCTL();
    // The mode and owner of the folder around the default socket, and the part of the message that
    // tells which rule was broken.
    struct row {
        const char* what;
        mode_t mode;
        bool other_owner;
        const char* err;
    };
    const row rows[] = {
        {"open to others", 0755, false, "/zor is open to other users"},
        {"group may write", 0770, false, "/zor is open to other users"},
        {"another user's", 0700, true, "/zor belongs to another user"},
        {"private", 0700, false, "cannot connect to unix:"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.other_owner && geteuid() != 0) continue;  // only root can give a folder away
        temp_dir xdg;
        const std::string dir = xdg.path() + "/zor";
        // mkdir applies the umask, so a mode such as 0770 could come out narrower than asked for.
        // The chmod sets the exact bits.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
        if (r.other_owner) {
            // Only reached as root, so an id other than 0 is another user's from zorctl's point of
            // view.
            ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
        }
        scripted_server srv(meta_without_msgs);
        ASSERT_TRUE(srv.ok());
        // A live socket in the folder: refused all the same when the folder is not private.
        ASSERT_EQ(symlink(srv.address().substr(5).c_str(), (dir + "/zorhost.sock").c_str()), 0);
        // The address is not given, so zorctl has to build it from XDG_RUNTIME_DIR. The link in
        // the folder leads to the live server; substr(5) above took the "unix:" off its address.
        run_result res = ctl({"call", "meta.inum"}, {"XDG_RUNTIME_DIR=" + xdg.path()});
        if (std::strcmp(r.what, "private") == 0) {
            EXPECT_EQ(res.status, 0) << show(res);
            EXPECT_EQ(res.out, "num=1;\n");
            continue;
        }
        EXPECT_EQ(res.status, 3) << show(res);
        EXPECT_NE(res.err.find("will not use the default socket"), std::string::npos) << show(res);
        EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
        // The message alone would not show when the check happens. The empty list shows that no
        // command reached the server, although a connection would have worked.
        EXPECT_TRUE(srv.received().empty()) << "nothing was sent";
        // Named explicitly, the same socket is used.
        res = ctl({"-a", "unix:" + dir + "/zorhost.sock", "call", "meta.inum"});
        EXPECT_EQ(res.status, 0) << show(res);
    }
}

TEST(ctl_connect, connect_timeout_on_a_full_listener) {
    REQUIRE_ZORCTL();
    temp_dir dir;
    const std::string path = dir.path() + "/full.sock";
    // No thread is needed here: the kernel queues connections for a listening socket by itself,
    // and with nobody accepting, the queue stays full.
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    // Fill the queue of a listener that never accepts.
    std::vector<int> fillers;
    // How many connections fit a backlog of 0 is left to the kernel. The sockets do not block, so
    // the first connect that finds the queue full fails at once and ends the loop; the ones that
    // got in must stay open to keep their places.
    for (int i = 0; i < 16; ++i) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            break;
        }
        fillers.push_back(c);
    }
    // A plain blocking connect would wait here without end. The timeout has to cover connecting as
    // well, not just the wait for a reply.
    run_result res = ctl({"-a", "unix:" + path, "--timeout", "300", "list"});
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_NE(res.err.find("no connection within 300 ms"), std::string::npos) << show(res);
    for (int c : fillers) close(c);
    close(l);
}

/* Against a server built from the library */

TEST(ctl_library_server, list_introspect_call_send) {
    REQUIRE_ZORCTL();
    lib_server srv(small_setup);
    ASSERT_TRUE(srv.ok());
    const std::string a = srv.address();

    run_result res = ctl({"-a", a, "list"});
    ASSERT_EQ(res.status, 0) << show(res);
    // METHODS counts what a caller can call: the method ids without id 0.
    EXPECT_NE(res.out.find("IFID  NAME   METHODS  LOADED  PLUGIN\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("1     meta   11       -       -\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("2     echo   2        -       -\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("3     quirk  2        -       -\n"), std::string::npos) << res.out;

    res = ctl({"-a", a, "introspect", "echo"});
    ASSERT_EQ(res.status, 0) << show(res);
    // Compares the whole output, column widths included. "again" has an empty description, so its
    // line ends in the two blanks that separate the columns.
    EXPECT_EQ(res.out,
              "interface echo (ifid 2, 3 method ids)\n"
              "ID  NAME   DESCRIPTION\n"
              "1   echo   text;text\n"
              "2   again  \n");

    res = ctl({"-a", a, "call", "echo.echo", "hello, world;"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "hello, world;\n");

    // send: raw ids. meta inum; a command to an empty slot; method 0 of meta.
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out;
    };
    // The first row counts meta, echo and quirk. The later ones fail for different reasons: no
    // interface has id 9, slot 0 of meta holds no method, and method 2 of meta gets no text though
    // it needs one. A reply without text still prints an empty "text: " line.
    const row rows[] = {
        {{"send", "1", "1"}, 0, "hret: 0\ntext: num=3;\n"},
        {{"send", "1", "3", "name=\"quirk\";"}, 0, "hret: 0\ntext: ifid=3;\n"},
        {{"send", "2", "1", "ping"}, 0, "hret: 0\ntext: ping\n"},
        {{"send", "9", "1"},
         1,
         "hret: ERR_NOT_FOUND (0x80020004): no such interface, handler, plugin or position\n"
         "text: \n"},
        {{"send", "1", "0"},
         1,
         "hret: ERR_NO_ENTRY (0x80020008): no method for the id, or a plugin entry point is "
         "missing\ntext: \n"},
        {{"send", "1", "2"},
         1,
         "hret: ERR_BAD_PARAM (0x80020005): parameter text malformed\n"
         "text: \n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[1] + " " + r.args[2]);
        std::vector<std::string> args{"-a", a};
        args.insert(args.end(), r.args.begin(), r.args.end());
        res = ctl(args);
        EXPECT_EQ(res.status, r.status) << show(res);
        EXPECT_EQ(res.out, r.out);
    }
}

// A peer with a dispatcher alone has no server interface: stats says that this peer does
// not offer it, not a bare "not found".
TEST(ctl_library_server, stats_says_when_the_peer_does_not_offer_it) {
    REQUIRE_ZORCTL();
    lib_server srv(small_setup);
    ASSERT_TRUE(srv.ok());
    // The empty string stands for the plain form. It is not passed on, because zorctl would take
    // it for an argument.
    for (const char* json : {"", "--json"}) {
        SCOPED_TRACE(json);
        std::vector<std::string> args{"-a", srv.address()};
        if (*json) args.push_back(json);
        args.push_back("stats");
        run_result res = ctl(args);
        EXPECT_EQ(res.status, 1) << show(res);
        EXPECT_NE(res.err.find("error: ERR_NOT_FOUND"), std::string::npos) << show(res);
        EXPECT_NE(res.err.find(srv.address() + " does not offer the stats interface: only a "
                                               "server built on the library's zor::server"),
                  std::string::npos)
            << show(res);
        EXPECT_EQ(res.out, "");
    }
}

TEST(ctl_library_server, error_replies_exit_1_with_the_code_name) {
    REQUIRE_ZORCTL();
    lib_server srv(small_setup);
    ASSERT_TRUE(srv.ok());
    struct row {
        std::vector<std::string> args;
        const char* err;
    };
    // Beyond the name of the code, zorctl adds a hint in brackets about what was asked for: the
    // unknown method or interface, or the parameter text that the method's description gives.
    const row rows[] = {
        {{"call", "echo.nosuch"},
         "error: ERR_NOT_FOUND (0x80020004): no such interface, handler, plugin or position "
         "(interface 'echo' has no method 'nosuch')\n"},
        {{"call", "nosuch.echo", "x"}, "error: ERR_NOT_FOUND (0x80020004)"},
        {{"call", "meta.mnum"},
         "error: ERR_BAD_PARAM (0x80020005): parameter text malformed (meta.mnum expects its "
         "text as its description gives it: ifid=%d;num=%d)\n"},
        {{"introspect", "nosuch"},
         "error: ERR_NOT_FOUND (0x80020004): no such interface, "
         "handler, plugin or position (no interface named 'nosuch')\n"},
        {{"introspect", "--xml", "nosuch"}, "no interface named 'nosuch'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[1]);
        std::vector<std::string> args{"-a", srv.address()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result res = ctl(args);
        EXPECT_EQ(res.status, 1) << show(res);
        EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
    }
    // --json: the same outcome for scripts, on stdout.
    run_result res = ctl({"-a", srv.address(), "--json", "call", "echo.nosuch"});
    EXPECT_EQ(res.status, 1) << show(res);
    jvalue v;
    ASSERT_TRUE(parse_json(res.out, v));
    EXPECT_FALSE(v["ok"].b);
    // The code is negative as a signed 32-bit number. A double holds 32-bit integers exactly, so
    // comparing for equality is sound.
    EXPECT_EQ(v["hret"].n, static_cast<double>(zor::ERR_NOT_FOUND));
    EXPECT_EQ(v["code"].s, "ERR_NOT_FOUND");
    EXPECT_EQ(v["message"].s, "no such interface, handler, plugin or position");
    EXPECT_EQ(v["pairs"].kind, jvalue::null_v);
}

TEST(ctl_library_server, json_output) {
    REQUIRE_ZORCTL();
    lib_server srv(small_setup);
    ASSERT_TRUE(srv.ok());
    run_result res = ctl({"-a", srv.address(), "list", "--json"});
    ASSERT_EQ(res.status, 0) << show(res);
    jvalue v;
    ASSERT_TRUE(parse_json(res.out, v));
    EXPECT_EQ(v["source"].s, "msgs");
    ASSERT_EQ(v["interfaces"].a.size(), 3u);
    const jvalue& meta = v["interfaces"].a[0];
    EXPECT_EQ(meta["ifid"].n, 1);
    EXPECT_EQ(meta["name"].s, "meta");
    // JSON gives the raw count with method id 0 included, 12, where the table of "list" shows 11.
    EXPECT_EQ(meta["mcount"].n, 12);
    // The kind is checked first because b is false for a null as well; the next line alone would
    // also pass for an unknown "stub".
    EXPECT_EQ(meta["stub"].kind, jvalue::bool_v);
    EXPECT_FALSE(meta["stub"].b);
    EXPECT_EQ(meta["loaded"].kind, jvalue::null_v);
    // The value is null for an interface that comes from no plugin, so only has() can show that
    // the member is written at all. In the same way the next line checks that "list" leaves the
    // methods out.
    EXPECT_TRUE(meta.has("plugin"));
    EXPECT_FALSE(meta.has("methods"));

    res = ctl({"-a", srv.address(), "introspect", "quirk", "--json"});
    ASSERT_EQ(res.status, 0) << show(res);
    ASSERT_TRUE(parse_json(res.out, v));
    ASSERT_EQ(v["interfaces"].a.size(), 1u);
    const jvalue& q = v["interfaces"].a[0];
    // The empty slot 0 is not listed: quirk has 3 method ids but two entries, and the first of
    // them has id 1.
    ASSERT_EQ(q["methods"].a.size(), 2u);
    EXPECT_EQ(q["methods"].a[0]["id"].n, 1);
    EXPECT_EQ(q["methods"].a[0]["name"].s, "odd");
    EXPECT_EQ(q["methods"].a[0]["desc"].s, quirky_desc);

    // call: the answer text and its pairs; quotes and control characters escaped.
    res = ctl({"-a", srv.address(), "--json", "call", "echo.echo", "a=1,b=\"x\\\"y\",a=\"\t2\";"});
    ASSERT_EQ(res.status, 0) << show(res);
    ASSERT_TRUE(parse_json(res.out, v));
    EXPECT_TRUE(v["ok"].b);
    EXPECT_EQ(v["hret"].n, 0);
    EXPECT_EQ(v["code"].kind, jvalue::null_v);
    EXPECT_EQ(v["ifid"].n, 2);
    EXPECT_EQ(v["method"].n, 1);
    EXPECT_EQ(v["text"].s, "a=1,b=\"x\\\"y\",a=\"\t2\";");
    // The key a occurs twice in the text, first as 1 and then as a quoted tab and 2. The last one
    // wins and there is one member for it, so the object has two members, a and b. The quotes and
    // the escape inside b are resolved here, while "text" keeps them as sent.
    EXPECT_EQ(v["pairs"]["a"].s, "\t2");
    EXPECT_EQ(v["pairs"]["b"].s, "x\"y");
    EXPECT_EQ(v["pairs"].o.size(), 2u) << "one member per key";

    // Bytes that are not UTF-8 still give valid JSON.
    res = ctl({"-a", srv.address(), "--json", "call", "echo.echo", "k=\xff\xfe;"});
    ASSERT_EQ(res.status, 0) << show(res);
    ASSERT_TRUE(parse_json(res.out, v));
    // The bytes ff and fe cannot occur in UTF-8. Each is replaced on its own by U+FFFD, which is
    // ef bf bd, so two bad bytes give two replacement characters.
    EXPECT_EQ(v["text"].s, "k=\xef\xbf\xbd\xef\xbf\xbd;");
}

TEST(ctl_library_server, xml_is_the_description_indented) {
    REQUIRE_ZORCTL();
    lib_server srv(small_setup);
    ASSERT_TRUE(srv.ok());
    run_result res = ctl({"-a", srv.address(), "introspect", "--xml", "quirk"});
    ASSERT_EQ(res.status, 0) << show(res);
    pugi::xml_document doc;
    // Parsing the output, rather than comparing text, shows that the indented form is still
    // well-formed and that attribute values come back unchanged.
    ASSERT_TRUE(doc.load_string(res.out.c_str())) << res.out;
    pugi::xml_node m = doc.document_element();
    EXPECT_STREQ(m.name(), "msgif");
    EXPECT_STREQ(m.attribute("name").value(), "quirk");
    EXPECT_EQ(m.attribute("ifno").as_int(), 3);
    EXPECT_STREQ(m.child("method").attribute("desc").value(), quirky_desc);
    EXPECT_NE(res.out.find("\n  <method idx=\"1\""), std::string::npos) << "indented";

    res = ctl({"-a", srv.address(), "introspect", "--xml"});
    ASSERT_EQ(res.status, 0) << show(res);
    // Loading again throws the old tree away, so the node m must not be used from here on. Without
    // a name the top element is <messages> with one <msgif> for each interface, where a single
    // interface has <msgif> itself at the top.
    ASSERT_TRUE(doc.load_string(res.out.c_str())) << res.out;
    EXPECT_STREQ(doc.document_element().name(), "messages");
    EXPECT_EQ(doc.select_nodes("/messages/msgif").size(), 3u);
}

// "msgs" answers ERR_FORMAT for a description above 64 KiB: list and introspect then ask
// method by method, and show what the description would have shown.
TEST(ctl_library_server, falls_back_when_msgs_fails) {
    REQUIRE_ZORCTL();
    lib_server big(big_setup);
    ASSERT_TRUE(big.ok());
    // Checks the fixture before the behaviour: method 11 of meta is "msgs". If it succeeded here,
    // the rest would pass or fail for the wrong reason.
    run_result res = ctl({"-a", big.address(), "send", "1", "11"});
    ASSERT_EQ(res.status, 1) << "the fixture must make msgs fail\n" << show(res);
    EXPECT_NE(res.out.find("ERR_FORMAT"), std::string::npos) << show(res);

    res = ctl({"-a", big.address(), "--json", "list"});
    ASSERT_EQ(res.status, 0) << show(res);
    jvalue v;
    ASSERT_TRUE(parse_json(res.out, v));
    // "source" tells which way the data was learnt, "msgs" or "queries". Without this check the
    // test could pass with the fallback unused.
    EXPECT_EQ(v["source"].s, "queries");
    EXPECT_EQ(v["interfaces"].a.size(), 127u);
    ASSERT_NE(find_interface(v, "quirk"), nullptr);
    EXPECT_EQ((*find_interface(v, "quirk"))["mcount"].n, 3);
    // The single queries do not tell whether an interface is a stub. The value must then be null,
    // not false, which would be a claim.
    EXPECT_EQ((*find_interface(v, "quirk"))["stub"].kind, jvalue::null_v) << "unknown";

    // The methods learnt one by one equal those of the description of a small server.
    lib_server small(small_setup);
    ASSERT_TRUE(small.ok());
    // The ids of these three are the same on both servers, since big_setup starts with
    // small_setup. meta is included so that the library's own method table is compared too.
    for (const char* name : {"quirk", "echo", "meta"}) {
        SCOPED_TRACE(name);
        run_result slow = ctl({"-a", big.address(), "--json", "introspect", name});
        run_result fast = ctl({"-a", small.address(), "--json", "introspect", name});
        ASSERT_EQ(slow.status, 0) << show(slow);
        ASSERT_EQ(fast.status, 0) << show(fast);
        jvalue s, f;
        ASSERT_TRUE(parse_json(slow.out, s));
        ASSERT_TRUE(parse_json(fast.out, f));
        EXPECT_EQ(s["source"].s, "queries");
        EXPECT_EQ(f["source"].s, "msgs");
        // at() throws on an empty list, which fails the test, where [] would read outside the
        // vector.
        const jvalue& sm = s["interfaces"].a.at(0)["methods"];
        const jvalue& fm = f["interfaces"].a.at(0)["methods"];
        ASSERT_EQ(sm.a.size(), fm.a.size());
        for (size_t i = 0; i < sm.a.size(); ++i) {
            EXPECT_EQ(sm.a[i]["id"].n, fm.a[i]["id"].n);
            EXPECT_EQ(sm.a[i]["name"].s, fm.a[i]["name"].s);
            EXPECT_EQ(sm.a[i]["desc"].s, fm.a[i]["desc"].s);
        }
    }

    // --xml without "msgs": the same shape, built from the answers.
    res = ctl({"-a", big.address(), "introspect", "--xml", "quirk"});
    ASSERT_EQ(res.status, 0) << show(res);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(res.out.c_str())) << res.out;
    EXPECT_STREQ(doc.document_element().attribute("name").value(), "quirk");
    EXPECT_STREQ(doc.document_element().child("method").attribute("desc").value(), quirky_desc);

    res = ctl({"-a", big.address(), "introspect", "nosuch"});
    EXPECT_EQ(res.status, 1) << show(res);
    EXPECT_NE(res.err.find("ERR_NOT_FOUND"), std::string::npos) << show(res);
}

/* Against scripted servers */

TEST(ctl_protocol, fallback_sends_increasing_serials) {
    REQUIRE_ZORCTL();
    scripted_server srv(meta_without_msgs);
    ASSERT_TRUE(srv.ok());
    run_result res = ctl({"-a", srv.address(), "list"});
    ASSERT_EQ(res.status, 0) << show(res);
    EXPECT_NE(res.out.find("1     meta  11       ?       ?\n"), std::string::npos) << res.out;
    // zorctl has exited, so no more commands follow. The copy keeps the checks below apart from
    // the server's lock.
    std::vector<zor::msg_hdr> got = srv.received();
    // msgs, inum, iname 1, mnum 1: one command each, serials 1, 2, 3, 4.
    ASSERT_EQ(got.size(), 4u);
    // The expected order: "msgs" is tried first and refused, then come the number of interfaces,
    // the name of interface 1 and its number of methods. The peer reports one interface, so the
    // last two are asked once.
    const uint16_t methods[] = {11, 1, 2, 4};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].magic, MSG_MAGIC);
        EXPECT_EQ(got[i].flag, zor::FLAG_COMMAND);
        EXPECT_EQ(got[i].serial, i + 1);
        EXPECT_EQ(got[i].reply, 0u);
        EXPECT_EQ(got[i].ifid, 1);
        EXPECT_EQ(got[i].method, methods[i]);
    }
    // A command without text goes without text; one with text carries its NUL.
    EXPECT_EQ(got[0].size, 0);
    // The size of the third command is 8: seven characters of "ifid=1;" and the NUL.
    EXPECT_EQ(got[2].size, std::strlen("ifid=1;") + 1);
}

TEST(ctl_protocol, names_are_sent_quoted) {
    REQUIRE_ZORCTL();
    // Written on the server's thread and read by the test, hence the mutex. Both are declared
    // before the server, whose destructor joins the thread before they go.
    std::string seen;
    std::mutex mu;
    scripted_server srv([&](const zor::msg_hdr& h, const std::string& text) {
        if (h.method == 3) {
            std::lock_guard<std::mutex> lock(mu);
            seen = text;
            // The header says success and the failure is in the text: -2147352572 is 0x80020004,
            // ERR_NOT_FOUND, as a signed number. zorctl has to recognise a negative id as an error
            // and report it like one.
            return response{frame(h.serial, 0, 1, 3, "ifid=-2147352572;")};
        }
        return meta_without_msgs(h, text);
    });
    ASSERT_TRUE(srv.ok());
    run_result res = ctl({"-a", srv.address(), "introspect", "we\"ird\\name"});
    EXPECT_EQ(res.status, 1) << show(res);
    EXPECT_NE(res.err.find("no interface named"), std::string::npos) << show(res);
    std::lock_guard<std::mutex> lock(mu);
    // Quote and backslash each get a backslash in front. Sent as they are, the quote in the name
    // would end the value early and the rest would be read as something else.
    EXPECT_EQ(seen, "name=\"we\\\"ird\\\\name\";");
}

TEST(ctl_protocol, replies_are_matched_by_serial) {
    REQUIRE_ZORCTL();
    // A stale reply first, a command from the peer next, then the answer.
    scripted_server srv([](const zor::msg_hdr& h, const std::string&) {
        // All three frames go out in one piece, so the client must split them by the size in each
        // header and skip two before it finds its own. The stale reply has the same ifid and
        // method as the right one; just its serial differs.
        return response{frame(h.serial + 99, 0, 5, 1, "stale=1;") +
                        frame(0, 0, 1, 1, "", zor::FLAG_COMMAND) +
                        frame(h.serial, 0, 5, 1, "sum=5;")};
    });
    ASSERT_TRUE(srv.ok());
    run_result res = ctl({"-a", srv.address(), "call", "calc.add", "a=2,b=3;"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "sum=5;\n");
    // One command is enough for a call by name: zorctl does not look up the ids first, and it does
    // not send again when it skips messages. The serial must not be 0, since frames that are no
    // reply carry 0 in that field.
    ASSERT_EQ(srv.received().size(), 1u);
    EXPECT_NE(srv.received()[0].serial, 0u);

    // The same answer arriving one byte at a time, over TCP.
    scripted_server slow(
        [](const zor::msg_hdr& h, const std::string&) {
            return response{frame(h.serial, 0, 5, 1, "sum=5;")};
        },
        true, true);
    ASSERT_TRUE(slow.ok());
    res = ctl({"-a", slow.address(), "call", "calc.add", "a=2,b=3;"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "sum=5;\n");
}

TEST(ctl_protocol, broken_peers_exit_3) {
    REQUIRE_ZORCTL();
    // Makes a responder that gives the same answer to each command. The bytes are captured by
    // value, because the responder outlives this call.
    auto always = [](std::string bytes, bool close = false) {
        return [bytes, close](const zor::msg_hdr&, const std::string&) {
            return response{bytes, close};
        };
    };
    // A header by hand, because frame() would set a size that matches its text. It announces 100
    // bytes and 10 follow before the connection closes. The reply is addressed to serial 1, the
    // number zorctl gives its first command.
    zor::msg_hdr big{};
    big.magic = MSG_MAGIC;
    big.reply = 1;
    big.size = 100;
    big.flag = zor::FLAG_REPLY;
    const std::string truncated =
        std::string(reinterpret_cast<const char*>(&big), 24) + "0123456789";
    // Field respond is what the peer does, args the command that meets it, and err the part of the
    // message that names the defect.
    struct row {
        const char* what;
        responder respond;
        std::vector<std::string> args;
        const char* err;
    };
    const row rows[] = {
        {"garbage",
         always("GARBAGE GARBAGE GARBAGE GARBAGE"),
         {"list"},
         "the reply does not start with the message magic (got 47 41 52 42, expected ba b4 d8 "
         "b0)"},
        {"silence",
         always(""),
         {"--timeout", "300", "call", "echo.echo", "x"},
         "no reply from unix:"},
        {"close before the reply",
         always("", true),
         {"list"},
         "closed the connection before the reply"},
        {"close inside the text",
         always(truncated, true),
         {"send", "1", "1"},
         "closed the connection in the middle of the reply's text"},
        {"text without NUL",
         [](const zor::msg_hdr& h, const std::string&) {
             // The size is right and covers the six characters, but the last of them is not a NUL.
             // The client may not use such a text as a C string.
             return response{frame(h.serial, 0, 1, 1, "num=1;", zor::FLAG_REPLY, false)};
         },
         {"send", "1", "1"},
         "the text is not terminated by a NUL"},
        {"flag 0",
         [](const zor::msg_hdr& h, const std::string&) {
             return response{frame(h.serial, 0, 1, 1, "", 0)};
         },
         {"list"},
         "neither reply nor command (flag 0x00)"},
        {"only stale replies",
         [](const zor::msg_hdr& h, const std::string&) {
             std::string flood;
             // Skipping foreign messages needs a limit, or a peer that keeps sending would hold
             // zorctl for good. 70 frames are more than the 64 it accepts, and their serial is one
             // off the awaited one.
             for (int i = 0; i < 70; ++i) flood += frame(h.serial + 1, 0, 1, 1, "num=1;");
             return response{flood};
         },
         {"list"},
         "more than 64 messages that do not answer the command (serial 1)"},
        {"malformed XML",
         [](const zor::msg_hdr& h, const std::string&) {
             // The frame itself is in order and matches the command, so the error must come from
             // parsing the XML, which stops in the middle of an element.
             return response{frame(h.serial, 0, 1, 11, "<messages><msgif ifno=\"1\"")};
         },
         {"list"},
         "malformed answer to meta \"msgs\": malformed XML"},
        {"another top element",
         [](const zor::msg_hdr& h, const std::string&) {
             return response{frame(h.serial, 0, 1, 11, "<html><body/></html>")};
         },
         {"introspect", "--xml"},
         "expected the element <messages>, found <html>"},
        {"malformed inum",
         [](const zor::msg_hdr& h, const std::string& t) {
             // "msgs" is refused by meta_without_msgs, which brings zorctl to ask for the number
             // of interfaces; that answer is then no number.
             if (h.method == 1) return response{frame(h.serial, 0, 1, 1, "num=lots;")};
             return meta_without_msgs(h, t);
         },
         {"list"},
         "malformed answer to meta \"inum\": 'num' is not a 32-bit integer"},
        {"malformed findi",
         [](const zor::msg_hdr& h, const std::string& t) {
             // The closing ';' is missing. The value looks complete, but a parameter text without
             // its end counts as malformed.
             if (h.method == 3) return response{frame(h.serial, 0, 1, 3, "ifid=3")};
             return meta_without_msgs(h, t);
         },
         {"introspect", "meta"},
         "malformed answer to meta \"findi\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_server srv(r.respond);
        ASSERT_TRUE(srv.ok());
        std::vector<std::string> args{"-a", srv.address()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result res = ctl(args);
        // Kept apart from the status: it tells a run that hung and was killed from one that ended
        // by itself with the wrong code.
        EXPECT_FALSE(res.timed_out) << show(res);
        EXPECT_EQ(res.status, 3) << show(res);
        EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
    }
}

// Names as the library's client takes them: a host name (the hosts file's localhost), and
// SRV records from a DNS server of the test named by $ZOR_DNS_SERVER.
TEST(ctl_protocol, host_names_and_srv_records_find_the_host) {
    REQUIRE_ZORCTL();
    scripted_server srv(meta_without_msgs, true);
    ASSERT_TRUE(srv.ok());
    const std::string port = srv.address().substr(srv.address().rfind(':') + 1);
    zor::test::dns_server dns;
    ASSERT_TRUE(dns.ok());
    // The record leads to localhost and the port of srv. The command line with the srv: address
    // holds no port, so a successful call shows that zorctl took it from the DNS answer.
    dns.set_srv("_zor._tcp.zor.test",
                {{1, 1, static_cast<uint16_t>(std::stoi(port)), "localhost"}});
    run_result res = ctl({"call", "meta.inum"}, {"ZOR_ADDRESS=tcp:localhost:" + port});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "num=1;\n");
    res = ctl({"-a", "srv:_zor._tcp.zor.test", "call", "meta.inum"},
              {"ZOR_DNS_SERVER=" + dns.address()});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "num=1;\n");
    res = ctl({"-a", "srv:_none._tcp.zor.test", "call", "meta.inum"},
              {"ZOR_DNS_SERVER=" + dns.address()});
    // An unknown service name is well formed, so it is a connection failure with status 3 and not
    // a usage error.
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_NE(res.err.find("cannot connect to srv:_none._tcp.zor.test: no such name"),
              std::string::npos)
        << show(res);
}

TEST(ctl_protocol, zor_address_sets_the_default) {
    REQUIRE_ZORCTL();
    scripted_server srv(meta_without_msgs);
    ASSERT_TRUE(srv.ok());
    run_result res = ctl({"call", "meta.inum"}, {"ZOR_ADDRESS=" + srv.address()});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "num=1;\n");
    // -a wins over the environment.
    temp_dir dir;
    // The server named in the environment is alive and would answer. The failure shows that zorctl
    // tried the address of -a and did not fall back to the other one.
    res = ctl({"-a", "unix:" + dir.path() + "/none.sock", "call", "meta.inum"},
              {"ZOR_ADDRESS=" + srv.address()});
    EXPECT_EQ(res.status, 3) << show(res);
}

// The address as every client chooses it: -a, else $ZOR_ADDRESS when set and not empty, else
// the default socket; an empty -a is no address given, as "" is to the library's clients.
TEST(ctl_protocol, zor_address_set_unset_or_empty) {
    REQUIRE_ZORCTL();
    scripted_server at_default(meta_without_msgs);
    ASSERT_TRUE(at_default.ok());
    temp_dir xdg;
    const std::string dir = xdg.path() + "/zor";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Puts the live server where the default socket belongs. The folder was made with mode 0700,
    // since zorctl refuses a default socket in a folder open to others.
    ASSERT_EQ(symlink(at_default.address().substr(5).c_str(), (dir + "/zorhost.sock").c_str()), 0);
    // Nothing listens at this path. Together with the live default socket it makes each choice
    // visible: status 0 means that the server was reached, and an error naming this path means
    // that $ZOR_ADDRESS was used.
    const std::string none = "unix:" + xdg.path() + "/none.sock";
    const std::string runtime = "XDG_RUNTIME_DIR=" + xdg.path();
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;  // without ZOR_ADDRESS unless named here
        int status;
        const char* err;  // in standard error when status is not 0
    };
    // In the last row the brackets promise an IPv6 address, so a host name inside them is refused
    // by its form, with status 2, and the default socket is not tried instead.
    const row rows[] = {
        {"unset: the default socket", {}, {runtime}, 0, ""},
        {"empty: the default socket", {}, {runtime, "ZOR_ADDRESS="}, 0, ""},
        {"set: its address", {}, {runtime, "ZOR_ADDRESS=" + none}, 3, "cannot connect to unix:"},
        {"an empty -a: $ZOR_ADDRESS",
         {"-a", ""},
         {runtime, "ZOR_ADDRESS=" + none},
         3,
         "cannot connect to unix:"},
        {"an empty -a, no $ZOR_ADDRESS: the default socket", {"-a", ""}, {runtime}, 0, ""},
        {"-a over $ZOR_ADDRESS", {"-a", at_default.address()}, {"ZOR_ADDRESS=" + none}, 0, ""},
        {"a bad $ZOR_ADDRESS",
         {},
         {runtime, "ZOR_ADDRESS=tcp:[localhost]:1"},
         2,
         "ZOR_ADDRESS: not an IPv6 address: 'localhost'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"call", "meta.inum"});
        run_result res = ctl(args, r.env);
        EXPECT_EQ(res.status, r.status) << show(res);
        if (r.status == 0) {
            EXPECT_EQ(res.out, "num=1;\n");
        } else {
            EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
            if (r.status == 3) {
                // The start of the message would fit other unix addresses too. The full path
                // proves that the one from the environment was taken.
                EXPECT_NE(res.err.find(none), std::string::npos) << show(res);
            }
        }
    }
}

/* Bash completion */

namespace {

// Completes the words (the last one being completed) with zorctl.bash in a clean bash, the
// way bash calls it: COMP_LINE the words joined by blanks, COMP_WORDS the words split at
// ':' and '=' (bash's word breaks), COMP_CWORD the last piece. Returns COMPREPLY one entry
// a line.
std::string complete(const std::vector<std::string>& words, const std::string& workdir) {
    std::vector<std::string> pieces;
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += " ";
        line += w;
        // Splits one word the way bash does, with ':' and '=' as pieces of their own. For example,
        // --address=unix:/tmp/s becomes --address, =, unix, : and /tmp/s. The completion script
        // has to put these together again, which is why the tests feed it the split form.
        std::string piece;
        for (char c : w) {
            if (c == ':' || c == '=') {
                if (!piece.empty()) pieces.push_back(piece);
                pieces.push_back(std::string(1, c));
                piece.clear();
            } else {
                piece.push_back(c);
            }
        }
        // An empty word is the cursor after a blank and must count as a piece, or COMP_CWORD would
        // point at the word before it.
        if (!piece.empty() || w.empty()) pieces.push_back(piece);
    }
    std::string script = "source '" ZOR_TEST_SOURCE_DIR "/tools/zorctl/zorctl.bash'\nCOMP_WORDS=(";
    // Single quotes keep bash from expanding the pieces. The words themselves must not contain a
    // single quote.
    for (const std::string& p : pieces) script += "'" + p + "' ";
    script += ")\nCOMP_CWORD=" + std::to_string(pieces.size() - 1) + "\nCOMP_LINE='" + line +
              "'\nCOMP_POINT=${#COMP_LINE}\ncd '" + workdir +
              "'\n_zorctl\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    run_options o;
    o.limit_ms = 30000;
    run_result r =
        zor_host_test::run_program({"/bin/bash", "--norc", "--noprofile", "-c", script}, o);
    // A failure of bash is returned as text. It cannot equal an expected list, so the comparison
    // in the test fails and prints the reason.
    return r.status == 0 ? r.out : "bash failed: " + show(r);
}

}  // namespace

TEST(ctl_completion, commands_options_and_live_names) {
    REQUIRE_ZORCTL();
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
    temp_dir dir;
    lib_server srv([&](zor::msg_dispatcher& d) {
        small_setup(d);
        // Names that a shell would expand: never run, never offered.
        d.register_handler(new table_handler("$(touch pwned)", {{"m", ""}}), false);
        d.register_handler(new table_handler("e`touch pwned2`", {{"m", ""}}), false);
    });
    ASSERT_TRUE(srv.ok());
    const std::string z = zorctl_path;
    const std::string a = srv.address();
    struct row {
        std::vector<std::string> words;
        const char* reply;
    };
    // A reply of a single "\n" means no suggestions, because printf without arguments still prints
    // its newline. The rows that complete "e" and the empty name also cover the two interfaces
    // with shell syntax in their names: both are registered, yet neither may appear in the list.
    const row rows[] = {
        {{z, ""},
         "list\nintrospect\ncall\nsend\nplugins\nreload\nupgrade\nmonitor\ncapture\nstats\nhelp\n"},
        {{z, "in"}, "introspect\n"},
        {{z, "--js"}, "--json\n"},
        {{z, "-a", a, "introspect", "e"}, "echo\n"},
        {{z, "-a", a, "introspect", ""}, "meta\necho\nquirk\n"},
        {{z, "--address=" + a, "call", "ec"}, "echo.echo\necho.again\n"},
        {{z, "-a", a, "call", "meta.m"}, "meta.mnum\nmeta.mname\nmeta.mdesc\nmeta.msgs\n"},
        {{z, "-a", a, "call", "echo.echo", ""}, "\n"},
        {{z, "-a", a, "--timeout", ""}, "\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.words.back());
        EXPECT_EQ(complete(r.words, dir.path()), r.reply);
    }
    // complete() changes into this folder first, so a command run from one of the names would have
    // left its file here.
    EXPECT_NE(access((dir.path() + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access((dir.path() + "/pwned2").c_str(), F_OK), 0);
}

/* Against the real zorhost with the bundled configuration */

namespace {

// zorhost on a temporary socket with examples/plugins.xml (echo) and examples/stubs.xml
// (calc as a stub), as the build generates them; asked to stop when the test is done.
class bundled_host {
   public:
    // With xdg set, zorhost runs with that XDG_RUNTIME_DIR and without --listen, on its
    // default socket; without, its environment has no XDG_RUNTIME_DIR.
    explicit bundled_host(const std::string& xdg = std::string()) {
        using zor_host_test::bundled;
        // Each early return leaves m_ready false. REQUIRE_HOST then tells a missing prerequisite,
        // which skips the test, from a host that did not start, which fails it.
        if (!zorhost_path) return;
        if (access(bundled("plugins.xml").c_str(), R_OK) != 0 ||
            access(bundled("stubs.xml").c_str(), R_OK) != 0) {
            return;
        }
        std::vector<std::string> args{"--plugins", bundled("plugins.xml"), "--stubs",
                                      bundled("stubs.xml")};
        if (xdg.empty()) {
            m_address = "unix:" + m_dir.path() + "/host.sock";
            args.insert(args.end(), {"--listen", m_address});
            // A name without '=' takes the variable out of the host's environment, so that the run
            // does not depend on the session of whoever starts the tests.
            m_ready = m_host.start(args, 1, {"XDG_RUNTIME_DIR"});
        } else {
            // The address is what zorhost is expected to choose by itself. It is not passed on; a
            // host that chose another place would not be found there.
            m_address = "unix:" + xdg + "/zor/zorhost.sock";
            m_ready = m_host.start(args, 1, {"XDG_RUNTIME_DIR=" + xdg});
        }
    }
    bundled_host(const bundled_host&) = delete;
    bundled_host& operator=(const bundled_host&) = delete;
    ~bundled_host() { m_host.stop(); }
    bool ready() const { return m_ready; }
    const std::string& address() const { return m_address; }
    std::string log() const { return m_host.log(); }

   private:
    // Declared before m_host and so destroyed after it: the process is gone before the folder with
    // its socket is removed.
    temp_dir m_dir;
    std::string m_address;
    zor_host_test::host_process m_host{zorhost_path ? zorhost_path : ""};
    bool m_ready = false;
};

// Declares the host as a variable in the test body, so it lives until the test ends and is stopped
// even when an assertion returns early. The check for the configuration follows the declaration
// but comes before ready(), so that an ungenerated configuration skips the test. Further arguments
// go to the constructor.
#define REQUIRE_HOST(h, ...)                                          \
    REQUIRE_ZORCTL();                                                 \
    if (!zorhost_path) GTEST_SKIP() << "zorhost is not built";        \
    bundled_host h{__VA_ARGS__};                                      \
    if (access(ZOR_TEST_BUILD_DIR "/etc/stubs.xml", R_OK) != 0)       \
        GTEST_SKIP() << "the bundled configuration is not generated"; \
    ASSERT_TRUE(h.ready()) << "zorhost did not start\n" << h.log()

// The interface entry of name in `list --json`.
std::optional<jvalue> listed(const std::string& address, const std::string& name) {
    // Asks afresh on each call, as "loaded" changes while the host runs. Listing does not load a
    // plugin, so it can be used between the steps of a test. A failed run, bad JSON and an unknown
    // name all give nullopt.
    run_result res = ctl({"-a", address, "--json", "list"});
    jvalue v;
    if (res.status != 0 || !jparser(res.out).parse(v)) return std::nullopt;
    const jvalue* i = find_interface(v, name);
    if (!i) return std::nullopt;
    // Returned as a copy, because i points into the local v.
    return *i;
}

}  // namespace

TEST(ctl_zorhost, lazy_loading_is_visible) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    run_result res = ctl({"-a", a, "list"});
    ASSERT_EQ(res.status, 0) << show(res);
    for (const char* name : {"meta", "echo", "calc", "cecho"})
        EXPECT_NE(res.out.find(name), std::string::npos) << res.out;
    // The plugin in C is listed as the stub it is declared as.
    std::optional<jvalue> cecho = listed(a, "cecho");
    ASSERT_TRUE(cecho);
    EXPECT_TRUE((*cecho)["stub"].b);
    EXPECT_FALSE((*cecho)["loaded"].b);

    std::optional<jvalue> calc = listed(a, "calc");
    ASSERT_TRUE(calc);
    EXPECT_TRUE((*calc)["stub"].b);
    EXPECT_FALSE((*calc)["loaded"].b);
    EXPECT_EQ((*calc)["plugin"].kind, jvalue::str_v);
    std::optional<jvalue> echo = listed(a, "echo");
    ASSERT_TRUE(echo);
    EXPECT_FALSE((*echo)["stub"].b);

    // The table shows the same: calc "no" before the call.
    auto calc_line = [&](const std::string& out) {
        // The blanks around the name keep it from matching inside another word. The line is cut
        // between the newlines on both sides: with these at 40 and 75 it starts at 41 and has 34
        // characters.
        size_t p = out.find(" calc ");
        return p == std::string::npos
                   ? std::string()
                   : out.substr(out.rfind('\n', p) + 1, out.find('\n', p) - out.rfind('\n', p) - 1);
    };
    EXPECT_NE(calc_line(res.out).find(" no "), std::string::npos) << res.out;

    // The first call of a method is what makes the host load the plugin behind the stub. The
    // caller sees just the answer; the change shows up in the lists below.
    res = ctl({"-a", a, "call", "calc.add", "a=2,b=3;"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "sum=5;\n");

    calc = listed(a, "calc");
    ASSERT_TRUE(calc);
    EXPECT_TRUE((*calc)["loaded"].b);
    res = ctl({"-a", a, "list"});
    EXPECT_NE(calc_line(res.out).find(" yes "), std::string::npos) << res.out;
}

TEST(ctl_zorhost, calls_echo_and_calc) {
    REQUIRE_HOST(host);
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out;  // the whole output, or its end for sub and mul, or a part for send
        const char* err;  // a part of stderr
    };
    // The limits of 32 bits are tested from both sides: 2147483647 + 1 is refused with a reason in
    // the answer, which is printed on standard output, while -2147483648 * 1 still fits. A pair
    // with a wrong value is an error even when the same key follows with a good one, as in
    // "a=x,a=2,b=3;".
    const row rows[] = {
        {{"call", "echo.echo", "hello"}, 0, "hello\n", ""},
        {{"call", "echo.echo"}, 0, "\n", ""},
        {{"call", "calc.add", "a=2,b=3;"}, 0, "sum=5;\n", ""},
        {{"call", "calc.sub", "a=2,b=3;"}, 0, "=-1;\n", ""},
        {{"call", "calc.mul", "a=-4,b=3;"}, 0, "=-12;\n", ""},
        {{"call", "calc.add", "a=2147483647,b=1;"},
         1,
         "reason=\"sum out of the 32-bit range\";\n",
         "error: sum out of the 32-bit range\n  ERR_UNSUPPORTED (0x8002000B): operation not "
         "supported\n"},
        {{"call", "calc.add", "a=2"},
         1,
         "",
         "error: ERR_BAD_PARAM (0x80020005): parameter text malformed (calc.add expects its text "
         "as its description gives it: a=%d,b=%d;sum=%d)\n"},
        // Other pairs are passed over by the syntax's rules, quoted values included.
        {{"call", "calc.add", "b=3,x=\"1,2;\",a=2;"}, 0, "sum=5;\n", ""},
        {{"call", "calc.add", "a=2,b=\"3\";"}, 1, "", "error: ERR_BAD_PARAM (0x80020005)"},
        {{"call", "calc.add", "a=x,a=2,b=3;"}, 1, "", "error: ERR_BAD_PARAM (0x80020005)"},
        {{"call", "calc.mul", "a=-2147483648,b=1;"}, 0, "=-2147483648;\n", ""},
        {{"call", "calc.nosuch", "a=1,b=2;"},
         1,
         "",
         "error: ERR_NOT_FOUND (0x80020004): no such interface, handler, plugin or position"},
        {{"call", "nosuch.add"}, 1, "", "error: ERR_NOT_FOUND (0x80020004)"},
        {{"send", "1", "99"}, 1, "hret: ERR_NO_ENTRY (0x80020008)", ""},
        {{"send", "1", "3", "name=\"echo\";"}, 0, "hret: 0\ntext: ifid=", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[1]);
        std::vector<std::string> args{"-a", host.address()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result res = ctl(args);
        EXPECT_EQ(res.status, r.status) << show(res);
        // The comparison depends on the command. Interface ids are not fixed here, so "send" is
        // checked by a part of its output. For sub and mul the key in front of '=' is left open
        // and the value is compared to the end.
        if (r.args[0] == "send")
            EXPECT_NE(res.out.find(r.out), std::string::npos) << show(res);
        else if (r.args[1] == "calc.sub" || r.args[1] == "calc.mul")
            EXPECT_EQ(res.out.substr(res.out.find('=')), r.out) << show(res);
        else
            EXPECT_EQ(res.out, r.out) << show(res);
        // An empty err is found in whatever text there is, so rows with "" make no claim about
        // standard error.
        EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
    }
}

TEST(ctl_zorhost, introspect_table_xml_and_json) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    run_result res = ctl({"-a", a, "introspect", "calc"});
    ASSERT_EQ(res.status, 0) << show(res);
    EXPECT_NE(res.out.find("interface calc (ifid "), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("stub for plugin"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("ID  NAME"), std::string::npos) << res.out;
    for (const char* m : {" add ", " sub ", " mul "})
        EXPECT_NE(res.out.find(m), std::string::npos) << m << "\n" << res.out;

    res = ctl({"-a", a, "introspect", "echo", "--xml"});
    ASSERT_EQ(res.status, 0) << show(res);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(res.out.c_str())) << res.out;
    EXPECT_STREQ(doc.document_element().name(), "msgif");
    EXPECT_STREQ(doc.document_element().attribute("name").value(), "echo");
    EXPECT_STREQ(doc.document_element().child("method").attribute("name").value(), "echo");

    res = ctl({"-a", a, "introspect", "--xml"});
    ASSERT_EQ(res.status, 0) << show(res);
    ASSERT_TRUE(doc.load_string(res.out.c_str())) << res.out;
    // The five are meta, echo, calc, cecho and the host's own interface, zorhost.
    EXPECT_EQ(doc.select_nodes("/messages/msgif").size(), 5u);  // with zorhost
    // The query finds calc only with loaded='0': the host describes the stub from its
    // configuration and has not loaded the plugin for it.
    EXPECT_TRUE(doc.select_node("/messages/msgif[@name='calc'][@loaded='0']"));

    res = ctl({"-a", a, "introspect", "--json"});
    ASSERT_EQ(res.status, 0) << show(res);
    jvalue v;
    ASSERT_TRUE(parse_json(res.out, v));
    const jvalue* calc = find_interface(v, "calc");
    ASSERT_NE(calc, nullptr);
    ASSERT_GE((*calc)["methods"].a.size(), 3u);
    EXPECT_EQ((*calc)["methods"].a[0]["name"].s, "add");
    const jvalue* cecho = find_interface(v, "cecho");
    ASSERT_NE(cecho, nullptr);
    ASSERT_EQ((*cecho)["methods"].a.size(), 1u);
    EXPECT_EQ((*cecho)["methods"].a[0]["name"].s, "echo");
    // Introspection describes a stub without loading its plugin.
    std::optional<jvalue> listed_calc = listed(a, "calc");
    // Must be the last step: it shows that none of the commands above, in their table, XML and
    // JSON forms, loaded the plugin.
    ASSERT_TRUE(listed_calc);
    EXPECT_FALSE((*listed_calc)["loaded"].b);
}

TEST(ctl_zorhost, uses_zorhost_default_socket) {
    // Declared before the host, so the folder that holds the host's default socket is still there
    // while the host stops.
    temp_dir xdg;
    REQUIRE_HOST(host, xdg.path());
    // Neither side is told a path. The call succeeds only if host and client derive the same one
    // from XDG_RUNTIME_DIR and the host made its folder private enough for the client's check.
    run_result res = ctl({"call", "echo.echo", "found"}, {"XDG_RUNTIME_DIR=" + xdg.path()});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "found\n");
}

TEST(ctl_zorhost, completion_lists_host_methods) {
    REQUIRE_HOST(host);
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
    temp_dir dir;
    // The methods come from the running host, which the script asks by means of the -a on the line
    // being completed.
    std::string reply = complete({zorctl_path, "-a", host.address(), "call", "calc."}, dir.path());
    EXPECT_NE(reply.find("calc.add\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("calc.mul\n"), std::string::npos) << reply;
    std::optional<jvalue> calc = listed(host.address(), "calc");
    ASSERT_TRUE(calc);
    EXPECT_FALSE((*calc)["loaded"].b) << "completing does not load the plugin";
}

/* Documentation */

// The result-code table of the wire-protocol document is generated from the code list;
// this fails when the list changed and the table was not generated again.
TEST(ctl_docs, result_code_table_matches_the_code_list) {
    std::ifstream in(ZOR_TEST_SOURCE_DIR "/docs/wire-protocol.md");
    ASSERT_TRUE(in) << "docs/wire-protocol.md is missing";
    std::string line, table;
    bool inside = false;
    // The order of the three steps keeps both marker lines out of the table: the end marker clears
    // the flag before the line would be added, and the begin marker sets it after that.
    while (std::getline(in, line)) {
        if (line == "<!-- result-codes:end -->") inside = false;
        if (inside) table += line + "\n";
        if (line == "<!-- result-codes:begin -->") inside = true;
    }
    std::string expected = "| name | value | as signed 32-bit | meaning |\n|---|---|---|---|\n";
    // snprintf cuts a row that does not fit. The comparison would then fail for a long meaning, so
    // the buffer has to grow with the texts.
    char row[256];
// Called once for each entry of the code list, in the order of the list, so the rows of the
// document must keep that order. The cast gives the signed form for %d: 0x80020004 becomes
// -2147352572.
#define ZOR_DOC_ROW_(name, value, text)                                           \
    std::snprintf(row, sizeof row, "| `%s` | 0x%08X | %d | %s |\n", #name, value, \
                  static_cast<int32_t>(value), text);                             \
    expected += row;
    ZOR_RESULT_CODES(ZOR_DOC_ROW_)
#undef ZOR_DOC_ROW_
    EXPECT_EQ(table, expected) << "run docs/gen-result-codes.sh";
}

// zorctl on shm: says once on stderr which way its bytes went, and prints the same answer
// on either: the host's shared memory, or the socket when the host does not offer it.
TEST(ctl_connect, shm_says_once_which_path_it_is_on) {
    REQUIRE_ZORCTL();
    if (!zorhost_path) GTEST_SKIP() << "zorhost is not built";
    using zor_host_test::bundled;
    if (access(bundled("plugins.xml").c_str(), R_OK) != 0) GTEST_SKIP() << "no configuration";
    // Field offer tells whether the host offers shared memory, and said is the rest of the line
    // that zorctl prints after the address.
    struct row {
        bool offer;
        const char* said;
    };
    const row rows[] = {
        {true, ": on shared memory\n"},
        {false, ": on the socket (ERR_UNSUPPORTED: this host does not offer shm)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.offer ? "offered" : "--no-shm");
        temp_dir dir;
        const std::string path = dir.path() + "/host.sock";
        std::vector<std::string> args{"--plugins", bundled("plugins.xml"), "--listen",
                                      "unix:" + path};
        if (!r.offer) args.push_back("--no-shm");
        zor_host_test::host_process host{zorhost_path};
        ASSERT_TRUE(host.start(args, 1, {"XDG_RUNTIME_DIR"})) << host.log();
        // The host listens on the plain socket, and the client names the same path with "shm:".
        // That one address has to work in both rows, since a host that does not offer shared
        // memory is no error.
        run_result res = ctl({"-a", "shm:" + path, "call", "echo.echo", "over shm"});
        EXPECT_EQ(res.status, 0) << show(res);
        EXPECT_EQ(res.out, "over shm\n");
        // The whole of standard error is compared, not a part of it, which is what proves that the
        // line is printed once and nothing else with it. The answer itself stays on standard
        // output, untouched by the notice.
        EXPECT_EQ(res.err, "zorctl: shm:" + path + r.said);
        host.stop();
    }
}
