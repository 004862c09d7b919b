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

int fail(std::string* err, std::string msg, int code) {
    if (err) *err = std::move(msg);
    return code;
}

// Why the folder is not private, or "" when it is.
std::string not_private(const struct stat& st, const std::string& dir) {
    if (!S_ISDIR(st.st_mode)) return dir + " exists and is not a directory";
    if (st.st_uid != geteuid()) return dir + " belongs to another user";
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return dir + " is open to other users (mode " + mode + "); expected 0700";
    }
    return std::string();
}

}  // namespace

std::string address::text() const {
    if (kind == unix_socket) return (shm ? "shm:" : "unix:") + path;
    return (kind == tls ? "tls:" : "tcp:") + ip + ":" + std::to_string(port);
}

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
    if (tls || text.rfind("tcp:", 0) == 0) {
        std::string rest = text.substr(4);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            return fail(
                err,
                std::string("expected ") + (tls ? "tls" : "tcp") + ":IP:PORT, got '" + text + "'",
                ERR_BAD_PARAM);
        }
        std::string ip = rest.substr(0, colon), port = rest.substr(colon + 1);
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1)
            return fail(err, "not a dotted-decimal IPv4 address: '" + ip + "'", ERR_BAD_PARAM);
        char* end = nullptr;
        errno = 0;
        long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
        if (end == nullptr || errno != 0 || *end != '\0' || p < 0 || p > 65535 ||
            !(port[0] >= '0' && port[0] <= '9'))
            return fail(err, "not a port number (0-65535): '" + port + "'", ERR_BAD_PARAM);
        out = address{};
        out.kind = tls ? address::tls : address::tcp;
        out.ip = std::move(ip);
        out.port = static_cast<uint16_t>(p);
        return 0;
    }
    return fail(err, "unknown address '" + text + "' (use unix:PATH, tcp:IP:PORT or tls:IP:PORT)",
                ERR_BAD_PARAM);
}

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

int choose_address(const std::string& text, address& out, std::string* err,
                   address_origin* origin) {
    if (!text.empty()) {
        if (origin) *origin = address_origin::given;
        return parse_address(text, out, err);
    }
    if (const char* env = std::getenv("ZOR_ADDRESS"); env && *env) {
        if (origin) *origin = address_origin::environment;
        std::string why;
        if (parse_address(env, out, &why) != 0)
            return fail(err, "ZOR_ADDRESS: " + why, ERR_BAD_PARAM);
        return 0;
    }
    if (origin) *origin = address_origin::default_socket;
    out = default_address();
    return 0;
}

int make_private_dir(const std::string& dir, std::string* err) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(err, "cannot create " + dir + ": " + std::strerror(errno), ERR_FAILED);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return fail(err, "cannot inspect " + dir + ": " + std::strerror(errno), ERR_FAILED);
    std::string why = not_private(st, dir);
    return why.empty() ? 0 : fail(err, why, ERR_FAILED);
}

int check_socket_folder(const std::string& socket_path, std::string* err) {
    size_t slash = socket_path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : socket_path.substr(0, slash);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return 0;
    std::string why = not_private(st, dir);
    return why.empty() ? 0 : fail(err, why, ERR_FAILED);
}

}  // namespace zor
