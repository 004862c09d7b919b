// The hand-over of a server's sockets: the record's wire layout and the access the
// hand-over needs to connections and loops.
//
// Wire layout on a local stream socket, every integer little-endian:
//   header      "ZORHAND1" (8 bytes: magic and version), u32 listeners, u32 connections
//   listener    u32 kind (1), u32 owns_file                        + its descriptor
//   connection  u32 kind (2), i32 listener, u32 uid, u32 gid, i32 pid, u32 ip, u16 port,
//               u16 0, u32 input bytes, u32 output bytes           + its descriptor
//               then the input bytes and the output bytes
// A record with another magic or version is refused whole.
#ifndef ZOR_SRC_SERVER_HANDOVER_H
#define ZOR_SRC_SERVER_HANDOVER_H

#include <zor/server.h>

#include <cstdint>

namespace zor {

constexpr char handover_magic[8] = {'Z', 'O', 'R', 'H', 'A', 'N', 'D', '1'};

struct handover_listener_rec {
    uint32_t kind;  // 1
    uint32_t owns_file;
};

struct handover_connection_rec {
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

// The largest byte count one connection may carry either way: a frame buffer's worth of
// input, and the output bound (past which a server stops reading) with room to spare.
constexpr uint32_t handover_max_bytes = 8u << 20;

}  // namespace zor

#endif
