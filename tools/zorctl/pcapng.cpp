// The pcapng blocks zor writes (pcapng format version 1.0).
#include "pcapng.h"

#include <cstring>

namespace zorctl {

namespace {

// Copies the bytes of v as they lie in memory, so numbers take this machine's byte order, the same
// order as the magic that section() writes and readers test.
void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

// The end marker is an option with code 0 and length 0. It has no value, so it needs no padding.
void end_options(std::string& out) {
    put16(out, 0);  // opt_endofopt
    put16(out, 0);
}

}  // namespace

// The length field holds the size without padding, in 16 bits, so len must not exceed 65535. The
// outer % 4 turns a padding of 4 into 0: a value of 5 bytes gets 3 zero bytes, one of 8 gets none.
void pcapng_option(std::string& out, uint16_t code, const void* value, size_t len) {
    put16(out, code);
    put16(out, static_cast<uint16_t>(len));
    out.append(static_cast<const char*>(value), len);
    out.append((4 - len % 4) % 4, '\0');
}

bool pcapng_writer::block(uint32_t type, const std::string& body) {
    // After one failed write nothing more goes out, so no block follows a torn one.
    if (!m_ok) return false;
    std::string b;
    // The 12 bytes are the type and the two copies of the length. A body of 5 bytes gives 12 + 5 +
    // 3 = 20.
    const uint32_t total = static_cast<uint32_t>(12 + body.size() + (4 - body.size() % 4) % 4);
    put32(b, type);
    put32(b, total);
    b += body;
    b.append((4 - body.size() % 4) % 4, '\0');
    // The length stands again at the end of the block, which lets a reader step backwards through
    // the file.
    put32(b, total);
    if (std::fwrite(b.data(), 1, b.size(), m_f) != b.size()) m_ok = false;
    return m_ok;
}

bool pcapng_writer::flush() {
    if (m_ok && std::fflush(m_f) != 0) m_ok = false;
    return m_ok;
}

bool pcapng_writer::section(const std::string& application, const std::string& os) {
    std::string body;
    put32(body, 0x1A2B3C4D);  // byte-order magic
    put16(body, 1);           // version 1.0
    put16(body, 0);
    const int64_t unknown = -1;  // section length: not known in advance
    body.append(reinterpret_cast<const char*>(&unknown), 8);
    if (!os.empty()) pcapng_option(body, 3, os.data(), os.size());  // shb_os
    if (!application.empty())
        pcapng_option(body, 4, application.data(), application.size());  // shb_userappl
    end_options(body);
    return block(0x0A0D0D0A, body) && flush();
}

bool pcapng_writer::interface(uint16_t linktype, const std::string& name,
                              const std::string& description) {
    std::string body;
    put16(body, linktype);
    put16(body, 0);
    put32(body, 0);                                                       // snaplen: no limit
    if (!name.empty()) pcapng_option(body, 2, name.data(), name.size());  // if_name
    if (!description.empty()) pcapng_option(body, 3, description.data(), description.size());
    // A power of ten: units of 10^-9 seconds, matching the time_ns of packet() and statistics().
    // Without this option readers assume microseconds.
    const uint8_t nanoseconds = 9;
    pcapng_option(body, 9, &nanoseconds, 1);  // if_tsresol
    end_options(body);
    return block(1, body) && flush();
}

bool pcapng_writer::packet(uint32_t id, uint64_t time_ns, const void* data, size_t len,
                           uint32_t flags) {
    std::string body;
    put32(body, id);
    // The high half comes first whatever the byte order is: 0x100000002 is written as 1, then 2.
    put32(body, static_cast<uint32_t>(time_ns >> 32));
    put32(body, static_cast<uint32_t>(time_ns));
    put32(body, static_cast<uint32_t>(len));  // captured
    put32(body, static_cast<uint32_t>(len));  // on the wire
    body.append(static_cast<const char*>(data), len);
    // The padding puts the options on a 32-bit boundary; the two lengths above still count the
    // data alone.
    body.append((4 - len % 4) % 4, '\0');
    if (flags) pcapng_option(body, 2, &flags, 4);  // epb_flags
    end_options(body);
    // Unlike the other blocks, a packet is not flushed here, so the caller decides when to call
    // flush().
    return block(6, body);
}

bool pcapng_writer::statistics(uint32_t id, uint64_t time_ns, uint64_t received, uint64_t dropped,
                               const std::string& comment) {
    std::string body;
    put32(body, id);
    put32(body, static_cast<uint32_t>(time_ns >> 32));
    put32(body, static_cast<uint32_t>(time_ns));
    if (!comment.empty()) pcapng_option(body, 1, comment.data(), comment.size());  // opt_comment
    pcapng_option(body, 4, &received, 8);                                          // isb_ifrecv
    pcapng_option(body, 5, &dropped, 8);                                           // isb_ifdrop
    end_options(body);
    return block(5, body) && flush();
}

}  // namespace zorctl
