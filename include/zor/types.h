/* zor/types.h: the records and constants that cross a module or process boundary.
 *
 * Everything here is plain data with a fixed layout, so a C compiler can include this
 * header as well as a C++ one: plugins written in C fill `plugin_id` and hand out
 * `plugin_info` through it, and clients in any language read `msg_hdr` off the wire.
 * In C++ the records and result codes live in namespace zor; in C they are global.
 *
 * Layouts are native byte order without gaps; `msg_hdr` goes on the wire byte for byte
 * and is therefore little-endian on every supported machine. The sizes and offsets are
 * pinned by compile-time checks below, so a change that moves a field does not build.
 */
#ifndef ZOR_TYPES_H
#define ZOR_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZOR_API __declspec(dllexport)
#else
#define ZOR_API __attribute__((visibility("default")))
#endif

/* The result codes, one list for all: name, value, meaning. Tools print them with
 * zor_result_name and zor_result_text; nothing else keeps a second table. One row per
 * code, as the tools and tests that read the list expect: the formatter leaves it alone. */
/* clang-format off */
#define ZOR_RESULT_CODES(XX)                                                                    \
    XX(ERR_NO_DISPATCHER, 0x80000001u, "the channel has no dispatcher attached")                \
    XX(ERR_FORMAT, 0x80000008u, "formatting the parameter text produced nothing, or too much")  \
    XX(ERR_NO_SLOT, 0x80010001u, "the dispatcher has no free interface slot")                   \
    XX(ERR_NO_BUFFER, 0x80010002u, "no memory could be obtained for a message")                 \
    XX(ERR_FAILED, 0x80020001u, "a socket mode change failed; threads still alive after the stop") \
    XX(ERR_NOT_FOUND, 0x80020004u, "no such interface, handler, plugin or position")            \
    XX(ERR_BAD_PARAM, 0x80020005u, "parameter text malformed")                                  \
    XX(ERR_BAD_HEADER, 0x80020006u, "received header too short or with the wrong magic")        \
    XX(ERR_NO_ENTRY, 0x80020008u, "no method for the id, or a plugin entry point is missing")   \
    XX(ERR_EXISTS, 0x8002000Au, "name already registered, or plugin already loaded")            \
    XX(ERR_UNSUPPORTED, 0x8002000Bu, "operation not supported")                                 \
    XX(ERR_LOCKED, 0x8002000Du, "the registered interface refused to be replaced")              \
    XX(ERR_BAD_FLAG, 0x8002000Eu, "message is neither command nor reply")                       \
    XX(ERR_EXIT, 0x80020010u, "result of the meta method \"exit\"")                              \
    XX(ERR_NOT_LOADED, 0x80020011u, "the interface exists, but its plugin could not be loaded") \
    XX(ERR_RECV, 0x80030001u, "socket receive failed")                                          \
    XX(ERR_CLOSED, 0x80030002u, "the peer closed the connection")                               \
    XX(ERR_WOULD_BLOCK, 0x80030004u, "no data available now, or a receive failed in the middle of a message")  \
    XX(ERR_TIMEOUT, 0x80030008u, "no answer within the time limit")                             \
    XX(ERR_NO_INTERFACE, 0x80040001u, "no interface at the given interface id")
/* clang-format on */

#ifdef __cplusplus
namespace zor {
#endif

/* Result codes are signed 32-bit: 0 or positive is success, negative is failure. */
enum zor_result {
#define ZOR_RESULT_ENUM_(name, value, text) name = (int32_t)(value),
    ZOR_RESULT_CODES(ZOR_RESULT_ENUM_)
#undef ZOR_RESULT_ENUM_
};

/* Wire constants of the message header. */
enum {
    MSG_HDR_SIZE = 24,   /* bytes of a header on the wire */
    MSG_TEXT_MAX = 1023, /* characters a channel's formatted text may hold */
    FLAG_REPLY = 0x01,   /* the message answers a command */
    FLAG_COMMAND = 0x02  /* the message asks an interface to run a method */
};
#define MSG_MAGIC 0xB0D8B4BAu /* on the wire: BA B4 D8 B0 */

/* Name, path and description buffers of the records below. */
enum { ZOR_NAME_SIZE = 64, ZOR_PATH_SIZE = 260, ZOR_DESC_SIZE = 256 };

/* The 24-byte message header. A message is this header followed by `size` bytes of
 * parameter text, the last of which is the text's NUL; `size` 0 means no text. */
typedef struct msg_hdr {
    uint32_t magic;  /* always MSG_MAGIC */
    uint32_t serial; /* the sender's number for this message; builders write 0 */
    uint32_t reply;  /* in a reply: the serial of the command it answers; 0 in a command */
    int32_t hret;    /* in a reply: the result code; 0 in a command */
    uint16_t ifid;   /* interface id: the slot in the receiver's dispatcher */
    uint16_t method; /* method id within that interface */
    uint16_t size;   /* bytes of text that follow, NUL included; 0 without text */
    uint8_t flag;    /* FLAG_REPLY or FLAG_COMMAND */
    uint8_t aux;     /* a byte the builders set; nothing reads it */
} msg_hdr;

/* The identity that a plugin's init entry writes: its name and version. 68 bytes. */
typedef struct plugin_id {
    char name[ZOR_NAME_SIZE]; /* NUL-terminated, at most 63 characters */
    int32_t ver;
} plugin_id;

/* The information record that a getinfo entry hands out by address. It belongs to the
 * plugin module: read it only while the module is loaded, never free or change it. */
typedef struct plugin_info {
    uint32_t size; /* 348 */
    uint32_t ver;
    uint32_t reserved1;          /* 0 */
    char name[ZOR_NAME_SIZE];    /* NUL-terminated */
    char desc[ZOR_DESC_SIZE];    /* NUL-terminated */
    unsigned char reserved2[16]; /* all zero */
} plugin_info;

/* Which plugin to load: configured name, description, module path, version. 584 bytes. */
typedef struct plugin_conf {
    char name[ZOR_NAME_SIZE]; /* at most 63 characters */
    char desc[ZOR_DESC_SIZE]; /* at most 255 characters */
    char path[ZOR_PATH_SIZE]; /* at most 259 characters */
    int32_t ver;              /* as read_ver reads the configured version text */
} plugin_conf;

/* Entry points of a plugin module, exported with C linkage as "plugin_init" or
 * NAME "_init", and so on (see zor/plugin.h for the lookup rule). */
typedef int32_t (*plugin_init_fn)(plugin_id* id);
typedef int32_t (*plugin_cleanup_fn)(void);
typedef int32_t (*plugin_getinfo_fn)(plugin_info** info);

#ifdef __cplusplus
} /* namespace zor */
#endif

#ifdef __cplusplus
#define ZOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define ZOR_NS_ zor::
#else
#define ZOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define ZOR_NS_
#endif

ZOR_STATIC_ASSERT(sizeof(ZOR_NS_ msg_hdr) == 24, "msg_hdr is 24 bytes");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, serial) == 4, "msg_hdr.serial at 4");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, reply) == 8, "msg_hdr.reply at 8");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, hret) == 12, "msg_hdr.hret at 12");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, ifid) == 16, "msg_hdr.ifid at 16");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, method) == 18, "msg_hdr.method at 18");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, size) == 20, "msg_hdr.size at 20");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, flag) == 22, "msg_hdr.flag at 22");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ msg_hdr, aux) == 23, "msg_hdr.aux at 23");
ZOR_STATIC_ASSERT(sizeof(ZOR_NS_ plugin_id) == 68, "plugin_id is 68 bytes");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_id, ver) == 64, "plugin_id.ver at 64");
ZOR_STATIC_ASSERT(sizeof(ZOR_NS_ plugin_info) == 348, "plugin_info is 348 bytes");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_info, ver) == 4, "plugin_info.ver at 4");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_info, reserved1) == 8, "plugin_info.reserved1 at 8");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_info, name) == 12, "plugin_info.name at 12");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_info, desc) == 76, "plugin_info.desc at 76");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_info, reserved2) == 332, "plugin_info.reserved2 at 332");
ZOR_STATIC_ASSERT(sizeof(ZOR_NS_ plugin_conf) == 584, "plugin_conf is 584 bytes");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_conf, desc) == 64, "plugin_conf.desc at 64");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_conf, path) == 320, "plugin_conf.path at 320");
ZOR_STATIC_ASSERT(offsetof(ZOR_NS_ plugin_conf, ver) == 580, "plugin_conf.ver at 580");

#undef ZOR_NS_

#ifdef __cplusplus
extern "C" {
#endif

/* The symbolic name of a result code ("ERR_NOT_FOUND"), or NULL for a code not in the
 * table (every non-negative value among them). */
ZOR_API const char* zor_result_name(int32_t code);

/* The meaning of a result code for people, or NULL for a code not in the table. */
ZOR_API const char* zor_result_text(int32_t code);

/* The one way tools show a result code to people, written to buf (cut to size, always
 * terminated when size > 0): "ERR_NOT_FOUND (0x80020004): no such interface, ..." for a
 * code in the table, "0x12345678 (not a known result code)" for any other. Returns the
 * length of the whole text (as snprintf). */
ZOR_API int zor_result_describe(int32_t code, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZOR_TYPES_H */
