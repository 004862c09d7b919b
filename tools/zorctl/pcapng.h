// A small pcapng writer: one section, its interfaces, enhanced packet blocks and interface
// statistics, in this machine's byte order (readers detect it from the section header).
// zorctl's capture writes with it; the tests use it to make captures of plain TCP traffic.
#ifndef ZORCTL_PCAPNG_H
#define ZORCTL_PCAPNG_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace zorctl {

// Link types that zor's captures use.
constexpr uint16_t linktype_ethernet = 1;
constexpr uint16_t linktype_upper_pdu = 252;  // a PDU that names its dissector in tags

// epb_flags: the direction of a packet, from the capturing interface's point of view.
constexpr uint32_t pcapng_inbound = 1;
constexpr uint32_t pcapng_outbound = 2;

class pcapng_writer {
   public:
    // Writes to f (not owned), each block whole; flush() passes them on (a reader of a pipe
    // sees them then).
    explicit pcapng_writer(std::FILE* f) : m_f(f) {}
    bool flush();

    // The section header, with the application that wrote it and the system it ran on.
    bool section(const std::string& application, const std::string& os);
    // An interface description; timestamps in nanoseconds. Interfaces are numbered from 0
    // in the order they are written.
    bool interface(uint16_t linktype, const std::string& name, const std::string& description);
    // An enhanced packet block on interface id; flags 0 writes no direction.
    bool packet(uint32_t id, uint64_t time_ns, const void* data, size_t len, uint32_t flags);
    // Interface statistics: packets received and dropped; a comment when not empty.
    bool statistics(uint32_t id, uint64_t time_ns, uint64_t received, uint64_t dropped,
                    const std::string& comment);
    bool ok() const { return m_ok; }

   private:
    bool block(uint32_t type, const std::string& body);
    std::FILE* m_f;
    bool m_ok = true;
};

// pcapng options: code, length, value, padding to 32 bits (appended to out).
void pcapng_option(std::string& out, uint16_t code, const void* value, size_t len);

}  // namespace zorctl

#endif
