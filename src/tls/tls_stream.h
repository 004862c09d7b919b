// A TLS session as a stream, on a connected socket, for both ends: the server's tls:
// connections and the client's. Non-blocking throughout (the handshake too); a read may
// block only when asked to, so a blocking call of the client still costs one send and one
// receive.
//
// The session reaches the socket through a BIO of our own rather than OpenSSL's socket
// BIO: sends never wait and never raise SIGPIPE, a receive waits only for a read that asks
// to block, and a socket at its end is told to the session as an end (a peer that closes
// without close-notify is a close, not a failure).
#ifndef ZOR_SRC_TLS_TLS_STREAM_H
#define ZOR_SRC_TLS_TLS_STREAM_H

#include <memory>
#include <string>

#include "stream/stream.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace zor {

class tls_stream final : public stream {
   public:
    // A stream for ssl (taken over: freed with the stream, or at once when this fails) on
    // the connected socket fd. Null when no memory can be had.
    static std::unique_ptr<tls_stream> open(SSL* ssl, int fd);
    ~tls_stream() override;

    // Goes on with the handshake. Returns 1 once it is done, 0 while it waits (for what:
    // read_waits()), -1 when it failed or the peer left (the reason in error()).
    int handshake();
    ssize_t read(char* p, size_t n, bool block = false) override;
    ssize_t write(const char* p, size_t n) override;
    bool pending() const override;
    void close() override;

    // Gives the session's record buffers back while it holds no bytes; false when it
    // holds some (try later). They are taken again by the next read or write.
    bool release_buffers();
    // Whether the failure was the transport's end or a system error (a peer that closed or
    // reset, as a plain listener does with a ClientHello) rather than TLS refusing.
    bool failed_in_transport() const { return m_failed_in_transport; }
    // After a failure: why this end turned the peer's certificate away ("" when that was
    // not the failure), and the alert the peer ended the session with (-1: none).
    const std::string& certificate_refusal() const { return m_certificate_refusal; }
    int received_alert() const { return m_received_alert; }
    // The session, for what is not a matter of moving bytes (the peer's certificate).
    SSL* session() const { return m_ssl; }

   private:
    tls_stream(SSL* ssl, int fd) : stream(fd), m_ssl(ssl) {}
    // What SSL_* returned as read and write answer; sets the direction's wait.
    ssize_t result(int r, wait_t& waits);
    static int bio_write(BIO* b, const char* p, int n);
    static int bio_read(BIO* b, char* p, int n);
    static long bio_ctrl(BIO* b, int cmd, long num, void* ptr);
    static const BIO_METHOD* bio_method();

    SSL* m_ssl;
    bool m_block = false;   // the read under way may wait in recv
    bool m_eof = false;     // the socket said its end (recv returned 0)
    bool m_failed = false;  // a failure ended the session: every later call answers it
    bool m_closed = false;
    bool m_failed_in_transport = false;
    int m_received_alert = -1;
    std::string m_certificate_refusal;
};

}  // namespace zor

#endif
