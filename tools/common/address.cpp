/*
 * Converts endpoint addresses between text and struct, works out the default local socket path,
 * and prepares the private folder for it. Accepted text survives parse_address followed by
 * address::text, except that the port is printed afresh, so "080" comes back as "80". The
 * functions share no state, and those that can fail return false with a message in err.
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zortools {

namespace {
// A local-domain address carries at most this many path characters.
constexpr size_t max_unix_path = 105;
}  // namespace

std::string address::text() const {
    if (kind == unix_socket) return "unix:" + path;
    return "tcp:" + ip + ":" + std::to_string(port);
}

// Assigns out only after every check has passed, so a failed call leaves the caller's address as
// it was.
bool parse_address(const std::string& text, address& out, std::string& err) {
    if (text.rfind("unix:", 0) == 0) {
        std::string path = text.substr(5);
        if (path.empty()) {
            err = "empty socket path in '" + text + "'";
            return false;
        }
        if (path.size() > max_unix_path) {
            err = "socket path longer than " + std::to_string(max_unix_path) +
                  " characters: '" + path + "'";
            return false;
        }
        out = address{};
        out.kind = address::unix_socket;
        out.path = path;
        return true;
    }
    if (text.rfind("tcp:", 0) == 0) {
        std::string rest = text.substr(4);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            err = "expected tcp:IP:PORT, got '" + text + "'";
            return false;
        }
        std::string ip = rest.substr(0, colon), port = rest.substr(colon + 1);
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
            err = "not a dotted-decimal IPv4 address: '" + ip + "'";
            return false;
        }
        char* end = nullptr;
        // strtol signals overflow through errno but never resets it, so an older error would
        // otherwise reject a good port.
        errno = 0;
        long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
        // The empty test has to come first, since end is still null when strtol was skipped.
        if (port.empty() || errno != 0 || *end != '\0' || p < 0 || p > 65535) {
            err = "not a port number (0-65535): '" + port + "'";
            return false;
        }
        out = address{};
        out.kind = address::tcp;
        out.ip = ip;
        out.port = static_cast<uint16_t>(p);
        return true;
    }
    err = "unknown address '" + text + "' (use unix:PATH or tcp:IP:PORT)";
    return false;
}

std::string default_socket_path() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset; otherwise the path would start at the
    // root, "/zor".
    if (xdg && *xdg) return std::string(xdg) + "/zor/zorhost.sock";
    return "/tmp/zor-" + std::to_string(getuid()) + "/zorhost.sock";
}

bool ensure_private_dir(const std::string& dir, std::string& err) {
    // An existing entry is no error yet; the checks below decide whether it will do. Only the last
    // path component is created, so the parent must exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // lstat looks at a symbolic link itself, so a link to a directory fails the S_ISDIR test.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        err = "cannot inspect " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = dir + " exists and is not a directory";
        return false;
    }
    if (st.st_uid != getuid()) {
        err = dir + " belongs to another user";
        return false;
    }
    // Any group or other permission bit is refused: 0750 & 077 leaves 050. The mode of an existing
    // folder is reported, not changed.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err = dir + " is open to other users (mode " + mode + "); expected 0700";
        return false;
    }
    return true;
}

}  // namespace zortools
