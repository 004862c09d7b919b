/* zor/cplugin.h: interfaces served by plugins written in plain C.
 *
 * A C plugin describes each interface as a constant record: its name and a table of
 * methods (name, description, callback). Row i of the table serves method id i and row 0
 * stays empty, as in the C++ method tables, so a stub list names rows 1, 2, ... in order.
 * zor_c_register places the interface in the published runtime's dispatcher, or hands it
 * to the stub of that name when the interface is declared as a stub; from then on each
 * command for it calls the row's callback, which answers through the zor_call it gets.
 * zor_c_unregister, called from the plugin's cleanup entry, takes the interface out again,
 * so that nothing of the module is reachable once it is unloaded.
 *
 * Answers follow the rules of every method: a callback answers its command once (a
 * formatted, raw or error reply) and returns a result code. When it returns a negative
 * code without having answered, the dispatcher answers the error reply with that code
 * itself; zor_c_skip_reply marks a command that the method answers with nothing on
 * purpose.
 *
 * Thread safety: callbacks run on the thread that dispatches the command, under the
 * host's serialization of its dispatcher; registration and removal run there too (init
 * and cleanup entries).
 * Ownership: the interface record, its method table and every string in them belong to
 * the plugin and must stay unchanged while the interface is registered (in practice
 * `static const` data); the library refers to them and never copies or frees them. A
 * zor_call is valid only during the callback it is handed to.
 *
 * This header is C99 (and C++): it includes only zor/types.h and the C library.
 */
#ifndef ZOR_CPLUGIN_H
#define ZOR_CPLUGIN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <zor/types.h>

#ifdef __cplusplus
#define ZOR_C_HDR_ zor::msg_hdr
extern "C" {
#else
#define ZOR_C_HDR_ msg_hdr
#endif

/* Interfaces */

/* One command being served: its channel and header. Opaque. */
typedef struct zor_call zor_call;

/* A method: called with the command, its NUL-terminated parameter text ("" without text)
 * and the interface's user pointer. Returns 0 or more for success, a negative result code
 * for failure. */
typedef int32_t (*zor_c_method_fn)(zor_call* call, const char* text, void* user);

/* One row of a method table; an empty row is all NULL. */
typedef struct zor_c_method {
    const char* name; /* letters, digits, '_' and '~'; at most 63 characters */
    zor_c_method_fn fun;
    const char* desc; /* may be NULL */
} zor_c_method;

/* An interface: its name (at most 63 characters, unique in the host), its method table
 * of count rows (row 0 empty, so count is the highest method id plus 1) and a pointer
 * handed to every callback. */
typedef struct zor_c_interface {
    const char* name;
    const zor_c_method* methods;
    uint32_t count;
    void* user;
} zor_c_interface;

/* Registers iface in the published runtime's dispatcher, replacing the stub of that name
 * if there is one. Returns the slot (1 to 127); ERR_BAD_PARAM for a null record, a name
 * that is empty or longer than 63 characters, a null table or a count of 0; ERR_NOT_FOUND
 * when no runtime is published; ERR_NO_BUFFER without memory; ERR_EXISTS / ERR_LOCKED
 * when the name is taken by another interface; ERR_NO_SLOT when the table is full. */
ZOR_API int32_t zor_c_register(const zor_c_interface* iface);

/* Takes out the interface that zor_c_register made for iface: deletes it from its slot,
 * or drops it from the stub it replaced (the stub is unloaded again). 0; ERR_NOT_FOUND
 * when no runtime is published or iface is not registered (already removed, or deleted
 * with the whole dispatcher); ERR_BAD_PARAM for null. Call it from the cleanup entry:
 * afterwards no call reaches the module. */
ZOR_API int32_t zor_c_unregister(const zor_c_interface* iface);

/* Answering */

/* Sends the reply with result hret and the printf-formatted text: at most 1023
 * characters, never empty. Returns what the channel's send returned (0 or more on
 * success); ERR_FORMAT for an empty or longer text; ERR_NO_BUFFER without memory;
 * ERR_NO_DISPATCHER for a command without channel. Nothing is sent on failure. */
ZOR_API int32_t zor_c_reply(zor_call* call, int32_t hret, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* The same with the arguments in ap. */
ZOR_API int32_t zor_c_vreply(zor_call* call, int32_t hret, const char* fmt, va_list ap);

/* Sends the reply with result hret and the len bytes at data unformatted (any byte value;
 * a NUL is added behind them). len 0 sends the reply without text. Results as zor_c_reply;
 * ERR_FORMAT for len above 65,534; ERR_BAD_PARAM for null data with len above 0. */
ZOR_API int32_t zor_c_reply_raw(zor_call* call, int32_t hret, const void* data, size_t len);

/* Sends the error reply: hret code, no text. Results as zor_c_reply. */
ZOR_API int32_t zor_c_reply_error(zor_call* call, int32_t code);

/* Marks the command as answered with nothing, on purpose: the dispatcher then sends no
 * error reply for it, whatever the callback returns. 0. */
ZOR_API int32_t zor_c_skip_reply(zor_call* call);

/* The command's header (its ifid, method, serial); valid during the callback. */
ZOR_API const ZOR_C_HDR_* zor_c_header(const zor_call* call);

#ifdef __cplusplus
}
#endif

#undef ZOR_C_HDR_

#endif /* ZOR_CPLUGIN_H */
