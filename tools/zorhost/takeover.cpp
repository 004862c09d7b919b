#include "zorhost/takeover.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/server.h>

#include <cstdlib>
#include <string>

#include "zorhost/handover_words.h"
#include "zorhost/log.h"

namespace zorhost {

namespace {

bool write_line(int sock, const std::string& text) {
    const std::string line = text + "\n";
    return ::send(sock, line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
}

}  // namespace

int take_handover_socket() {
    const char* v = std::getenv(handover_variable);
    if (!v) return -1;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    unsetenv(handover_variable);
    if (!end || *end != '\0' || fd < 3 || fd > INT_MAX) return -1;
    int f = static_cast<int>(fd);
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(f, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
    // Inherited across the exec on purpose; the successors this process may start must not.
    ::fcntl(f, F_SETFD, FD_CLOEXEC);
    return f;
}

bool take_over(zor::server& srv, int sock) {
    std::string err;
    zor::handover_state st;
    if (!write_line(sock, std::string(ready_word) + " " + std::to_string(getpid()))) {
        log(log_level::error, "upgrade: the previous process is gone");
        ::close(sock);
        return false;
    }
    int r = zor::receive_handover(sock, st, 10000, &err);
    if (r < 0) {
        log(log_level::error, "upgrade: %s", err.c_str());
        ::close(sock);
        return false;
    }
    const size_t listeners = st.listeners.size();
    const size_t connections = st.connections.size();
    if (srv.adopt_state(st, &err) < 0) log(log_level::warning, "upgrade: %s", err.c_str());
    if (!write_line(sock, ok_line))
        log(log_level::warning, "upgrade: the previous process did not wait");
    ::close(sock);
    log(log_level::info, "upgrade: took over %zu listeners and %zu connections", listeners,
        connections);
    return true;
}

}  // namespace zorhost
