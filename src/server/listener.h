// A listening socket of the server: open or adopt it, accept peers with their
// credentials, close it (removing only the socket file it made).
#ifndef ZOR_SRC_SERVER_LISTENER_H
#define ZOR_SRC_SERVER_LISTENER_H

#include <netinet/in.h>
#include <sys/types.h>
#include <zor/address.h>

#include <atomic>
#include <string>

#include "server/io_source.h"
#include "server/peer_address.h"

namespace zor {

// A peer accepted by a listener, on its way to the loop that serves it.
struct accepted_peer {
    int fd = -1;
    const struct listener* from = nullptr;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    peer_address addr;  // tcp and tls peers: IPv4 or IPv6
    // The name it is counted under for the per-peer limit ("" when not counted).
    std::string peer_key;
    // That name: "uid N" for a local peer, the IP for a tcp or tls one (peer_address::
    // limit_key: an IPv6 peer per whole address, an IPv4-mapped one as the IPv4 one).
    std::string limit_key() const;
};

struct listener : io_source {
    listener() : io_source(listener_kind) {}
    ~listener();  // close()
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Opens a listener on a. Returns 0, or ERR_FAILED with a message in err. reuse_port:
    // a TCP listener that shares its port with the listeners of the other loops.
    int open(const address& a, unsigned socket_mode, bool reuse_port, std::string& err);
    // Takes over a listening socket; ERR_BAD_PARAM when fd is not one.
    int adopt(int fd, std::string& err);

    // Accepts one peer: 1 with out filled, 0 when none is waiting, ERR_NO_BUFFER when the
    // process is out of descriptors (the peer is taken and closed with the reserve
    // descriptor, so that it learns at once), ERR_WOULD_BLOCK when out of descriptors or
    // kernel memory with no reserve to turn a peer away, ERR_FAILED for another failure
    // (errno kept).
    int accept_one(accepted_peer& out);
    // Opens the reserve descriptor again if it could not be had after the last use.
    void restore_reserve();

    // Closes the socket; removes the socket file if this listener made it and it is still
    // the same file.
    void close();

    int fd = -1;
    bool local = false;    // a local-domain socket (peers carry credentials)
    bool tls = false;      // tcp carrying TLS: its connections handshake first
    bool loopback = true;  // tcp: bound to 127.0.0.0/8 or ::1
    std::string text;      // "unix:PATH", "tcp:IP:PORT" or "tls:IP:PORT" with the real port
    std::string path;      // local: the socket file
    dev_t dev = 0;         // local: the socket file that bind made, so that only that
    ino_t ino = 0;         //        one is removed at the end
    bool made_file = false;
    // Kept free, so that a peer can be turned away at EMFILE. Several loops may accept on
    // one listener at once: whoever takes it (exchange) alone closes and reopens it.
    std::atomic<int> reserve_fd{-1};
    // The loop that alone watches this listener (a TCP port shared by one listener per
    // loop), or -1: every loop watches it and the kernel wakes one waiting loop.
    int loop = -1;

   private:
    int open_local(const address& a, unsigned socket_mode, std::string& err);
    int open_tcp(const address& a, bool reuse_port, std::string& err);
    void describe_bound();
};

}  // namespace zor

#endif
