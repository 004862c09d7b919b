// zor/monitor.h: watching a serving process: the server's own interface, the monitor's
// record stream, and a reader of it.
//
// Every server built on libzor answers one interface itself, before its dispatcher sees
// the message: `server_ifid`, an interface id that no dispatcher slot can have (slots are
// 0 to 127). Its methods are
//
//   monitor (1)  filter text -> reply, then monitor records until the connection ends
//   stats   (2)  no text     -> the server's counters as an XML text
//   shm     (3)  no text     -> "ring=BYTES;" with three descriptors (SCM_RIGHTS): the memfd
//                               of the connection's rings, the host's doorbell, the peer's;
//                               from then on the connection's messages go through the rings
//                               (src/shm/ring.h has the layout). Asked by a client connected
//                               to shm:PATH as its first message, alone; admitted to any
//                               local peer while the host offers it (server_settings), else
//                               answered ERR_UNSUPPORTED with a reason and the connection
//                               stays on its socket.
//
// Both are admitted only to a local peer whose uid is the server's own effective uid, 0
// (root), or listed in server_settings::allow_monitor_uids; a TCP peer never qualifies.
// Others are answered ERR_UNSUPPORTED with a reason text. The server keeps serving
// everybody else while a monitor is attached; a monitor that reads too slowly loses
// records (counted and told in-band), never slows the host.
//
// The record stream (docs/monitoring.md has the whole layout): after the successful
// reply to `monitor`, everything the connection carries towards the monitor is a record:
// a 64-byte little-endian header (`monitor_record_hdr`, version 2; version 1 had the first
// 48 bytes of it, with IPv4 peer addresses only) and `length` bytes of payload. A
// message record's payload is the whole message (its 24-byte header and text) as the host
// read it or queued it; a drop record's payload is the 8-byte count of records dropped
// for this monitor so far; an end record's payload is the 4-byte reason the host ends the
// stream with (`monitor_end_reason`), its last record before it closes the connection. A
// reader takes the fields it knows and skips the rest of the header (the payload starts
// at `hdr_size`: a later version may add fields at the end of the header), and skips
// records of kinds it does not know and payload bytes past those it knows; so a reader of
// version 1 reads version 2's records, and monitor_reader reads both.
//
// Thread safety: a monitor_reader is used by one thread at a time. It owns its socket.
#ifndef ZOR_MONITOR_H
#define ZOR_MONITOR_H

#include <zor/address.h>
#include <zor/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zor {

/* The server's own interface */

constexpr uint16_t server_ifid = 0xFFFF;
enum server_method : uint16_t { server_monitor = 1, server_stats = 2, server_shm = 3 };

/* Records */

constexpr uint32_t monitor_magic = 0x4E4F4D5A;  // "ZMON" on the wire
constexpr uint16_t monitor_version = 2;
constexpr size_t monitor_hdr_size = 64;
constexpr size_t monitor_hdr_size_v1 = 48;  // version 1: through peer_port, 2 bytes reserved

enum monitor_kind : uint8_t { monitor_message = 1, monitor_drops = 2, monitor_end = 3 };
// Why the host ended a monitor's stream (an end record). A reader that meets a reason it
// does not know treats it as an end all the same.
enum monitor_end_reason : uint32_t {
    // The host handed its listeners over to another process (an upgrade): connect again
    // to watch the new one.
    monitor_end_handed_over = 1,
};
enum monitor_dir : uint8_t { monitor_in = 1, monitor_out = 2 };  // as seen by the host

#pragma pack(push, 1)
struct monitor_record_hdr {
    uint32_t magic;      // monitor_magic
    uint16_t version;    // monitor_version
    uint16_t hdr_size;   // bytes before the payload: 64 in version 2, 48 in version 1
    uint32_t length;     // bytes of payload after the header
    uint8_t kind;        // monitor_kind
    uint8_t dir;         // monitor_dir; 0 in a drop record
    uint16_t listener;   // index into the listeners that the subscription reply named
    uint64_t conn;       // the connection's id (from 1); 0 in a drop record
    uint64_t time_ns;    // CLOCK_REALTIME, nanoseconds since 1970
    uint32_t uid;        // the peer's uid; 0xFFFFFFFF when unknown (TCP)
    uint32_t pid;        // the peer's pid; 0 when unknown
    uint32_t peer_ip;    // TCP: an IPv4 peer's address in network order; 0 otherwise
    uint16_t peer_port;  // TCP: the peer's port (host order); 0 for local
    // Version 2 from here (a version 1 record read by monitor_reader gets them filled from
    // peer_ip: family 4 and the address when it is not 0, transport tcp then).
    uint8_t transport;      // monitor_transport; 0 in a drop record
    uint8_t family;         // 0 none (local), 4 IPv4, 6 IPv6
    uint8_t peer_addr[16];  // IPv6 in network order, or IPv4 in the first 4 bytes; 0 local
};
#pragma pack(pop)
static_assert(sizeof(monitor_record_hdr) == monitor_hdr_size, "the record header is 64 bytes");

enum monitor_transport : uint8_t {
    monitor_local = 0,
    monitor_tcp = 1,
    monitor_tls = 2,
    monitor_shm = 3,  // a local peer whose data path moved to shared memory
};

// The peer of a record as the host names it: "tcp:1.2.3.4:5000", "tls:[::1]:5000"; "" when
// it has no IP address (a local peer, a drop record).
ZOR_API std::string monitor_peer_text(const monitor_record_hdr& h);

// One record as a reader hands it out.
struct monitor_record {
    monitor_record_hdr hdr{};
    msg_hdr msg{};            // a message record: the message's header
    std::string message;      // a message record: the whole message, header and text
    std::string text;         // a message record: the text up to its first NUL
    uint64_t dropped = 0;     // a drop record: records dropped for this monitor so far
    uint32_t end_reason = 0;  // an end record: monitor_end_reason
};

/* The reader */

// What a subscription asks for: any field left empty or 0 matches everything.
struct monitor_filter {
    std::string iface;   // an interface name, or its id in decimal
    std::string method;  // a method name (with or without iface), or its id in decimal
    uint64_t conn = 0;   // one connection's id
    int dir = 0;         // monitor_in or monitor_out only; 0 both
    // One IP peer: [tcp:|tls:]IP[:PORT], an IPv6 address in brackets before a port
    // ("tcp:[::1]:5000", "127.0.0.1" on any port and either transport).
    std::string peer;
    // The filter as the monitor method's parameter text: iface="calc",method="add",conn=3;
    std::string text() const;
};

class ZOR_API monitor_reader {
   public:
    monitor_reader() = default;
    ~monitor_reader();  // closes
    monitor_reader(const monitor_reader&) = delete;
    monitor_reader& operator=(const monitor_reader&) = delete;

    // Connects to a and subscribes with filter, within timeout_ms. Returns 0, or the
    // host's refusal (ERR_UNSUPPORTED for a peer that may not monitor, ERR_NOT_FOUND for an
    // interface or method name it does not know, ERR_BAD_PARAM for a filter it cannot read),
    // ERR_TIMEOUT, ERR_CLOSED, ERR_BAD_HEADER (not a zor process), ERR_FAILED (cannot
    // connect), ERR_UNSUPPORTED for a tls address; err gets a message for people.
    int subscribe(const address& a, const monitor_filter& filter, int timeout_ms,
                  std::string* err = nullptr);

    // The next record: 1 with out filled (an end record is the last one); 0 when none came
    // within timeout_ms (-1: wait as long as it takes); ERR_CLOSED when the host ended the
    // stream; ERR_BAD_HEADER for
    // bytes that are not a record (err says which), ERR_RECV for a failed receive.
    int next(monitor_record& out, int timeout_ms, std::string* err = nullptr);

    // The listeners the host named in its reply, in index order ("unix:/x", "tcp:IP:PORT").
    const std::vector<std::string>& listeners() const { return m_listeners; }
    // The record buffer the host keeps for this monitor, in bytes.
    uint64_t buffer_bytes() const { return m_buffer; }
    int fd() const { return m_fd; }
    // A whole record is buffered already: next() hands it out without waiting (a program
    // that writes records out can flush its output when this turns false).
    bool has_buffered() const;
    void close();

   private:
    bool fill(int timeout_ms, int& result, std::string* err);

    int m_fd = -1;
    std::vector<std::string> m_listeners;
    uint64_t m_buffer = 0;
    std::string m_in;    // bytes received and not yet handed out
    size_t m_begin = 0;  // where the next record starts in m_in
};

}  // namespace zor

#endif
