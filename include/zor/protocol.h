// zor/protocol.h: messages, channels and socket endpoints.
//
// A message is a 24-byte `msg_hdr` (zor/types.h) followed by an optional NUL-terminated
// parameter text. A `channel` is one message endpoint: it builds commands and replies in
// memory from its `get_buf` and hands the finished bytes to `transmit`, which the host's
// concrete channel implements; received messages go through `on_message` to the
// channel's dispatcher. The socket functions open TCP (IPv4) and local-domain endpoints
// and read one whole message off a socket.
//
// Every command gets exactly one answer: a channel counts the replies its sends transmit
// (and the commands a method declares unanswered with skip_reply), and the dispatcher
// answers a command whose method failed without a reply with an error reply of its own
// (see msg_dispatcher::dispatch).
//
// Thread safety: no locks. Each send works in its own packet; whether several threads may
// send on one channel at once is up to the concrete channel (the answer count itself is
// atomic). One reader per socket.
// Ownership: a channel never owns its dispatcher. Sockets belong to the caller.
#ifndef ZOR_PROTOCOL_H
#define ZOR_PROTOCOL_H

#include <zor/base.h>
#include <zor/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>

struct sockaddr;

namespace zor {

class msg_dispatcher;

/* Channels */

class ZOR_API channel {
   public:
    // The longest text one message can carry: the 16-bit size field counts it and its NUL.
    enum : unsigned { raw_text_max = 65534 };

    // Attaches dispatcher (null allowed, not owned); tag 0, answer count 0.
    explicit channel(msg_dispatcher* dispatcher);
    // Shares the dispatcher, copies the tag; the answer count starts at 0 (it belongs to
    // the commands this channel served).
    channel(const channel& other);
    channel& operator=(const channel& other);  // likewise; keeps its own answer count
    virtual ~channel();

    // Hands a received message to the dispatcher: the dispatcher's result. Without a
    // dispatcher: ERR_NO_DISPATCHER, and a message that is not a reply is answered with
    // that code (replies are never answered).
    virtual int on_message(const msg_hdr& hdr, const char* data);

    // Memory of len bytes for one outgoing or incoming message, or null. The base version
    // reserves it in pkt; a concrete channel may hand out memory of its own (its output
    // buffer, say) that stays valid until the matching transmit returns.
    virtual char* get_buf(vodavu::packet& pkt, unsigned len) const;

    // Sends the len bytes at data, which get_buf gave for pkt and which hold one whole
    // message. Its result becomes the result of the send that called it; negative is a
    // failure. The bytes are valid only until transmit returns.
    virtual int transmit(vodavu::packet& pkt, const char* data, unsigned len) = 0;

    void set_dispatcher(msg_dispatcher* dispatcher) { m_dispatcher = dispatcher; }
    msg_dispatcher* get_dispatcher() const { return m_dispatcher; }
    void set_tag(int tag) { m_tag = tag; }
    int get_tag() const { return m_tag; }

    /* Answering a command. Each reply that transmit accepts (a result of 0 or more)
     * counts as an answer; see get_answer_count. */

    // Sends the reply to command hdr with result hret and no text (24 bytes, aux 1).
    // Returns what transmit returned; ERR_NO_BUFFER when get_buf gave no memory.
    int send_reply(const msg_hdr& hdr, int hret);

    // Sends the reply to hdr with result hret and the printf-formatted text (aux 1).
    // Returns what transmit returned; ERR_NO_BUFFER when get_buf gave no memory;
    // ERR_FORMAT when the text is empty or longer than 1023 characters. Nothing is sent
    // on failure.
    int send_reply(const msg_hdr& hdr, int hret, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    // The same with the arguments in ap (used up by the call).
    int vsend_reply(const msg_hdr& hdr, int hret, const char* fmt, va_list ap);

    // Sends the reply to hdr with result hret and the len bytes at text, unformatted and
    // unchecked (any byte value, NUL included), followed by a NUL that size counts (aux 1).
    // len 0 sends the reply without text. Returns what transmit returned; ERR_NO_BUFFER
    // when get_buf gave no memory; ERR_FORMAT when len is above raw_text_max (65,534);
    // ERR_BAD_PARAM for a null text with len above 0. Nothing is sent on failure.
    int send_reply_raw(const msg_hdr& hdr, int hret, const char* text, size_t len);

    // Says that the command hdr is, by its method's definition, answered with nothing
    // (meta.exit, meta.remind): it counts as the command's answer, so the dispatcher sends
    // no error reply for it, whatever the method returns. Sends nothing. 0.
    int skip_reply(const msg_hdr& hdr);

    // How many replies this channel's sends have transmitted, plus the skip_reply calls;
    // it wraps around. The dispatcher compares it before and after a command to tell
    // whether the command was answered.
    unsigned get_answer_count() const { return m_answers.load(std::memory_order_relaxed); }

    // Sends a command without text; ifid, method and aux keep their low 16, 16 and 8 bits.
    // Returns what transmit returned; ERR_NO_BUFFER when get_buf gave no memory.
    int send_cmd(int ifid, int method, int aux);

    // Sends a command with the printf-formatted text. Results as the formatted send_reply.
    int send_cmd(int ifid, int method, int aux, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    // Sends hdr unchanged and len bytes of data behind it (nothing is added or checked:
    // hdr.size must already describe data). A header with FLAG_REPLY counts as an answer.
    // Returns what transmit returned; ERR_NO_BUFFER when get_buf gave no memory.
    int send_message(const msg_hdr& hdr, const char* data, unsigned len);

   protected:
    msg_dispatcher* m_dispatcher;
    int m_tag;

   private:
    // rc when hdr was transmitted as a reply, counted as an answer.
    int counted(const msg_hdr& hdr, int rc);

    std::atomic<unsigned> m_answers;
};

}  // namespace zor

extern "C" {

/* Message building */

// Builds a command in buf (bufsize >= 25): the header, then the formatted text and its
// NUL. Returns the bytes to send (text length + 25); 0 when the text is empty and -1
// when it does not fit, in both cases without writing the header. aux is 1.
ZOR_API int create_cmd(char* buf, int bufsize, unsigned short ifid, unsigned short method,
                       const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// Builds the reply to hdr with result hret in buf; results as create_cmd.
ZOR_API int create_reply(char* buf, int bufsize, const zor::msg_hdr* hdr, int hret, const char* fmt,
                         ...) __attribute__((format(printf, 5, 6)));

// Formats hdr and para as one line ("magic: b0d8b4ba, serial: ...\n") into buf. para
// counts as empty when it is null or hdr->size is 0. Returns the line's length, or a
// negative value when the line and its NUL do not fit (buf must then not be used).
ZOR_API int print_msg_hdr(char* buf, int bufsize, const zor::msg_hdr* hdr, const char* para);

/* Socket endpoints */

// A listening, non-blocking, close-on-exec TCP socket bound to addr (backlog 5), or -1.
ZOR_API int tcp_create_server(const struct sockaddr* addr);

// A TCP socket in blocking mode connected to the dotted-decimal ip and port, or -1. No
// host-name lookup is done.
ZOR_API int tcp_connect_server(const char* ip, unsigned short port);

// Switches sock's non-blocking mode on or off. 0, or ERR_FAILED.
ZOR_API int tcp_set_async(int sock, bool on);

// A listening, non-blocking, close-on-exec local-domain socket bound to path (cut to 105
// characters; backlog 5), or -1. An existing socket file at the path is removed first;
// any other kind of file is left alone and the bind fails.
ZOR_API int domain_create_server(const char* path);

// A local-domain socket in blocking mode connected to path (cut to 105 characters), or -1.
ZOR_API int domain_connect_server(const char* path);

// Sends len bytes once, with flags (SIGPIPE is never raised). fd must be -1: handing over
// descriptors is not supported (ERR_UNSUPPORTED, nothing sent). Returns the bytes taken
// (possibly fewer than len) or -1.
ZOR_API int domain_sendmsg(int sock, const char* data, int len, int fd, int flags);

// Receives once, at most len bytes. Returns the bytes received; 0 when a non-blocking
// socket has nothing now; ERR_CLOSED when the peer closed; ERR_RECV on any other failure.
ZOR_API int domain_recvmsg(int sock, char* buf, int len);

// Reads exactly one message into memory from ch->get_buf(pkt, size + 25): the header at
// its start and the NUL-terminated text behind it. Returns 0; ERR_WOULD_BLOCK when a
// non-blocking socket has nothing yet, or when a receive fails inside the message;
// ERR_BAD_HEADER for the wrong magic or a peer that closed before a whole header;
// ERR_CLOSED when the peer closed inside the text; ERR_NO_BUFFER when get_buf gave no
// memory; -1 when the first receive failed otherwise.
ZOR_API int channel_recv_message(int sock, zor::channel* ch, vodavu::packet& pkt);

}  // extern "C"

#endif  // ZOR_PROTOCOL_H
