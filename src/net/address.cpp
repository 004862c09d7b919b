// Address syntax and the default local socket.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zor/address.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zor {

namespace {

// Sets the message and hands back the code, so that a failing path is a single return statement.
// err may be null when the caller wants no text.
int fail(std::string* err, std::string msg, int code) {
    if (err) *err = std::move(msg);
    return code;
}

// Why the folder is not private, or "" when it is.
std::string not_private(const struct stat& st, const std::string& dir) {
    // Both callers fill st with lstat, so a symbolic link fails this test even when it points to a
    // directory.
    if (!S_ISDIR(st.st_mode)) return dir + " exists and is not a directory";
    if (st.st_uid != geteuid()) return dir + " belongs to another user";
    // 077 covers the permission bits of group and others: 0700 & 077 is 0 and passes, 0750 & 077
    // is 050 and is refused.
    if ((st.st_mode & 077) != 0) {
        // The mask 07777 leaves at most four octal digits, so they fit with the closing NUL.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return dir + " is open to other users (mode " + mode + "); expected 0700";
    }
    return std::string();
}

}  // namespace

// Writes the address in the syntax that parse_address reads, including the shm: form of a local
// socket.
std::string address::text() const {
    switch (kind) {
        case unix_socket:
            return (shm ? "shm:" : "unix:") + path;
        case srv:
            return "srv:" + name;
        case srv_tls:
            return "srv+tls:" + name;
        default:
            break;
    }
    // A host name cannot contain ':', so a colon marks an IPv6 address, which needs brackets to
    // keep its colons apart from the port's: "::1" with port 80 becomes "tcp:[::1]:80".
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    return (kind == tls ? "tls:" : "tcp:") + host + ":" + std::to_string(port);
}

// True when the host of a tcp or tls address is neither IPv4 nor IPv6 text and so has to be looked
// up. Local sockets and the srv kinds give false.
bool address::named() const {
    if (kind != tcp && kind != tls) return false;
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, ip.c_str(), &a4) != 1 && inet_pton(AF_INET6, ip.c_str(), &a6) != 1;
}

namespace {

// Why name is no host name ("" when it is one): labels of letters, digits, '-' and '_' (the
// '_' of SRV names such as "_zor._tcp"), none empty but a final one (a trailing dot), at most
// 63 characters each and 253 in all. Names of digits and dots alone are IPv4 addresses
// mistyped, never names.
std::string not_host_name(const std::string& name) {
    const std::string quoted = "'" + name + "'";
    if (name.empty()) return "no host name";
    // The trailing dot does not count towards the 253 characters. The name "." leaves nothing here
    // and is refused.
    const std::string bare = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    if (bare.empty() || bare.size() > 253)
        return "not a host name (1 to 253 characters): " + quoted;
    bool only_digits = true;
    size_t label = 0;
    // Runs one step past the end with a made-up '.', so the last label gets the same length check
    // as the others. In "a..b" the second dot finds a label of length 0 and the name is refused.
    for (size_t i = 0; i <= bare.size(); ++i) {
        const char c = i < bare.size() ? bare[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63)
                return "not a host name (each dot-separated part 1 to 63 characters): " + quoted;
            label = 0;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_') return "not an IP address or host name: " + quoted;
        // Dots never reach this line, so "1.2.3" keeps only_digits true and is refused below,
        // while "1a.2" clears it and passes.
        if (!(c >= '0' && c <= '9')) only_digits = false;
        ++label;
    }
    if (only_digits) return "not a dotted-decimal IPv4 address: " + quoted;
    return std::string();
}

// "HOST:PORT" of a tcp: or tls: address (text is the whole address, for messages).
int parse_host_port(const std::string& text, const std::string& rest, bool tls, address& out,
                    std::string* err) {
    const char* form = tls ? "tls" : "tcp";
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        // For "[::1]:80" the bracket closes at index 4, which gives the host "::1" and the port
        // "80". An empty port, as in "[::1]:", gets past this check and is refused by the port
        // test below.
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail(err, std::string("expected ") + form + ":[IPv6]:PORT, got '" + text + "'",
                        ERR_BAD_PARAM);
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return fail(err, "not an IPv6 address: '" + host + "'", ERR_BAD_PARAM);
    } else {
        // Splits at the last colon, so an unbracketed "::1:80" yields the host "::1". That is then
        // recognised as IPv6 and answered with a hint showing the bracketed form.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return fail(err, std::string("expected ") + form + ":HOST:PORT, got '" + text + "'",
                        ERR_BAD_PARAM);
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        in_addr a4{};
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
            return fail(err,
                        "an IPv6 address goes in brackets: " + std::string(form) + ":[" + host +
                            "]:" + port,
                        ERR_BAD_PARAM);
        // What is not IPv4 has to be a well-formed host name. Its existence is not checked here,
        // since parsing does no lookup.
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
            std::string why = not_host_name(host);
            if (!why.empty()) return fail(err, why, ERR_BAD_PARAM);
        }
    }
    char* end = nullptr;
    errno = 0;
    // An empty port leaves end null, which the test below catches before it reads port[0]. The
    // test for a leading digit is needed because strtol would also take spaces or a sign, as in
    // "+80"; "80x" fails because end stops at the 'x'. Port 0 is accepted.
    long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
    if (end == nullptr || errno != 0 || *end != '\0' || p < 0 || p > 65535 ||
        !(port[0] >= '0' && port[0] <= '9'))
        return fail(err, "not a port number (0-65535): '" + port + "'", ERR_BAD_PARAM);
    // Assigned after the last check, so a failed parse leaves out as it was.
    out = address{};
    out.kind = tls ? address::tls : address::tcp;
    out.ip = std::move(host);
    out.port = static_cast<uint16_t>(p);
    return 0;
}

// The NAME of "srv:NAME" or "srv+tls:NAME".
int parse_srv(const std::string& text, const std::string& name, bool tls, address& out,
              std::string* err) {
    // Tested before not_host_name so that an empty name gets a message showing the expected form.
    if (name.empty())
        return fail(err,
                    std::string("expected ") + (tls ? "srv+tls" : "srv") +
                        ":_SERVICE._tcp.DOMAIN, got '" + text + "'",
                    ERR_BAD_PARAM);
    std::string why = not_host_name(name);
    if (!why.empty()) return fail(err, why, ERR_BAD_PARAM);
    out = address{};
    out.kind = tls ? address::srv_tls : address::srv;
    out.name = name;
    return 0;
}

}  // namespace

// Chooses the parser by prefix. On success out is replaced as a whole, so no field of an earlier
// address remains; on failure it is unchanged.
int parse_address(const std::string& text, address& out, std::string* err) {
    // shm:PATH is the local socket at PATH, with the move to shared memory asked for.
    const bool shm = text.rfind("shm:", 0) == 0;
    if (shm || text.rfind("unix:", 0) == 0) {
        std::string path = text.substr(shm ? 4 : 5);
        if (path.empty()) return fail(err, "empty socket path in '" + text + "'", ERR_BAD_PARAM);
        if (path.size() > max_socket_path) {
            return fail(err,
                        "socket path longer than " + std::to_string(max_socket_path) +
                            " characters: '" + path + "'",
                        ERR_BAD_PARAM);
        }
        out = address{};
        out.kind = address::unix_socket;
        out.shm = shm;
        out.path = std::move(path);
        return 0;
    }
    const bool tls = text.rfind("tls:", 0) == 0;
    // Both prefixes are four characters long, so one offset serves them.
    if (tls || text.rfind("tcp:", 0) == 0)
        return parse_host_port(text, text.substr(4), tls, out, err);
    if (text.rfind("srv:", 0) == 0) return parse_srv(text, text.substr(4), false, out, err);
    if (text.rfind("srv+tls:", 0) == 0) return parse_srv(text, text.substr(8), true, out, err);
    return fail(err,
                "unknown address '" + text +
                    "' (use unix:PATH, tcp:HOST:PORT, tls:HOST:PORT, srv:NAME or srv+tls:NAME)",
                ERR_BAD_PARAM);
}

// An empty XDG_RUNTIME_DIR counts as unset. The fallback puts the user id in the folder name, so
// that users sharing /tmp get different folders.
std::string default_socket_path() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/zor/zorhost.sock";
    return "/tmp/zor-" + std::to_string(getuid()) + "/zorhost.sock";
}

address default_address() {
    address a;
    a.kind = address::unix_socket;
    a.path = default_socket_path();
    return a;
}

// The order of choice is the given text, then a non-empty ZOR_ADDRESS, then the default socket.
// origin is set before parsing, so it names the source even when the address turns out to be
// wrong.
int choose_address(const std::string& text, address& out, std::string* err,
                   address_origin* origin) {
    if (!text.empty()) {
        if (origin) *origin = address_origin::given;
        return parse_address(text, out, err);
    }
    if (const char* env = std::getenv("ZOR_ADDRESS"); env && *env) {
        if (origin) *origin = address_origin::environment;
        // Collected apart from err, which may be null, so that the message can be prefixed with
        // the variable's name.
        std::string why;
        if (parse_address(env, out, &why) != 0)
            return fail(err, "ZOR_ADDRESS: " + why, ERR_BAD_PARAM);
        return 0;
    }
    if (origin) *origin = address_origin::default_socket;
    out = default_address();
    return 0;
}

// Creates the last folder of the path; its parent must exist. A folder that is already there is no
// error in itself, but it has to pass the same ownership and mode check as a new one.
int make_private_dir(const std::string& dir, std::string* err) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(err, "cannot create " + dir + ": " + std::strerror(errno), ERR_FAILED);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in the folder's place is refused instead
    // of followed.
    if (lstat(dir.c_str(), &st) != 0)
        return fail(err, "cannot inspect " + dir + ": " + std::strerror(errno), ERR_FAILED);
    std::string why = not_private(st, dir);
    return why.empty() ? 0 : fail(err, why, ERR_FAILED);
}

int check_socket_folder(const std::string& socket_path, std::string* err) {
    size_t slash = socket_path.rfind('/');
    // "x.sock" gives ".", "/x.sock" gives "/" and "/a/x.sock" gives "/a".
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : socket_path.substr(0, slash);
    struct stat st {};
    // A folder that cannot be inspected, for example one that does not exist, is not reported
    // here; the result is 0.
    if (lstat(dir.c_str(), &st) != 0) return 0;
    std::string why = not_private(st, dir);
    return why.empty() ? 0 : fail(err, why, ERR_FAILED);
}

}  // namespace zor
