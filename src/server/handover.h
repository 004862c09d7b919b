// The hand-over of a server's sockets: the record's wire layout and the access the
// hand-over needs to connections and loops.
//
// Wire layout on a local stream socket, every integer little-endian (version 2, written):
//   header      "ZORHAND2" (8 bytes: magic and version), u32 listeners, u32 connections
//   listener    u32 kind (1), u32 owns_file                        + its descriptor
//   connection  u32 kind (2), i32 listener, u32 uid, u32 gid, i32 pid,
//               u8 transport (0 local, 1 tcp, 2 tls, 3 shm), u8 family (0, 4, 6),
//               u16 port (network order), u8 address[16] (network order; IPv4 in the first
//               4 bytes, the rest zero; all zero for local peers), u32 extra_fds,
//               u32 input bytes, u32 output bytes
//               + its descriptors: the socket, then extra_fds more (what the transport
//               needs beside it; none for local, tcp and tls)
//               then the input bytes and the output bytes
// Version 1 (read, so that a server of the release before can hand over to this one):
//   header      "ZORHAND1", u32 listeners, u32 connections
//   listener    as in version 2
//   connection  u32 kind (2), i32 listener, u32 uid, u32 gid, i32 pid, u32 ip (IPv4, network
//               order), u16 port, u16 0, u32 input bytes, u32 output bytes + its descriptor
//               then the input bytes and the output bytes
// A record with another magic or version is refused whole, and so is one with a connection
// whose descriptors are not what its transport takes.
#ifndef ZOR_SRC_SERVER_HANDOVER_H
#define ZOR_SRC_SERVER_HANDOVER_H

#include <zor/server.h>

#include <cstdint>

namespace zor {

constexpr char handover_magic_v1[8] = {'Z', 'O', 'R', 'H', 'A', 'N', 'D', '1'};
constexpr char handover_magic[8] = {'Z', 'O', 'R', 'H', 'A', 'N', 'D', '2'};

struct handover_listener_rec {
    uint32_t kind;  // 1
    uint32_t owns_file;
};

struct handover_connection_rec_v1 {
    uint32_t kind;  // 2
    int32_t listener;
    uint32_t uid;
    uint32_t gid;
    int32_t pid;
    uint32_t ip;
    uint16_t port;
    uint16_t reserved;
    uint32_t input;
    uint32_t output;
};
static_assert(sizeof(handover_connection_rec_v1) == 36, "version 1 connection record");

struct handover_connection_rec {
    uint32_t kind;  // 2
    int32_t listener;
    uint32_t uid;
    uint32_t gid;
    int32_t pid;
    uint8_t transport;
    uint8_t family;
    uint16_t port;
    uint8_t address[16];
    uint32_t extra_fds;
    uint32_t input;
    uint32_t output;
};
static_assert(sizeof(handover_connection_rec) == 52, "version 2 connection record");

// The transports of the record (peer_identity::transport_t's values).
enum : uint8_t {
    handover_local = 0,
    handover_tcp = 1,
    handover_tls = 2,
    handover_shm = 3,
};

// The most descriptors one connection carries beside its socket.
constexpr uint32_t handover_max_extra_fds = 7;

// The descriptors a connection over transport carries beside its socket (shm: its memfd,
// the host's doorbell and the peer's, in that order), or -1 for a transport that does not
// exist.
int handover_extra_fds(uint8_t transport);
// Whether a connection of transport came through a local listener (local and shm do).
bool handover_on_local_socket(uint8_t transport);

// The largest byte count one connection may carry either way: a frame buffer's worth of
// input, and the output bound (past which a server stops reading) with room to spare.
constexpr uint32_t handover_max_bytes = 8u << 20;

}  // namespace zor

#endif
