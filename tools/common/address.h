// Endpoint addresses as people write them on the command line: "unix:PATH" for a
// local-domain socket, "tcp:IP:PORT" for TCP over IPv4. zorhost and zorctl share the
// syntax and the default local socket, so that both work without options.
#ifndef ZOR_TOOLS_ADDRESS_H
#define ZOR_TOOLS_ADDRESS_H

#include <cstdint>
#include <string>

namespace zortools {

struct address {
    enum kind_t { unix_socket, tcp } kind = unix_socket;
    std::string path;    // unix_socket
    std::string ip;      // tcp: dotted decimal
    uint16_t port = 0;   // tcp
    std::string text() const;  // back in "unix:PATH" / "tcp:IP:PORT" form
};

// Parses "unix:PATH" or "tcp:IP:PORT". Returns false and a message for people in err when
// the text is not one of these (an empty path, a path longer than a local socket can
// carry, an IP that is not dotted decimal, a port outside 0-65535).
bool parse_address(const std::string& text, address& out, std::string& err);

// The default local socket: $XDG_RUNTIME_DIR/zor/zorhost.sock when XDG_RUNTIME_DIR is set,
// else /tmp/zor-UID/zorhost.sock.
std::string default_socket_path();

// Creates the folder of the default socket (mode 0700) when it is missing, and refuses a
// folder that is not a directory, not owned by this user, or open to others. Returns
// false with a message in err.
bool ensure_private_dir(const std::string& dir, std::string& err);

}  // namespace zortools

#endif
