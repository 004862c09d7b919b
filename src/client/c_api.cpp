// The C interface of the client: one connection, blocking calls by name.
#include <zor/address.h>
#include <zor/client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

struct zor_client {
    zor::client c;
};

namespace {

// Copies s into out (outsize bytes), cut and NUL-terminated.
void copy_out(const std::string& s, char* out, int outsize) {
    if (!out || outsize <= 0) return;
    const size_t n =
        s.size() < static_cast<size_t>(outsize) - 1 ? s.size() : static_cast<size_t>(outsize) - 1;
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

zor_client* zor_client_connect(const char* address, int timeout_ms) {
    if (timeout_ms < 1) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        zor::address a;
        if (address && *address) {
            if (zor::parse_address(address, a) != 0) {
                errno = EINVAL;
                return nullptr;
            }
        } else if (const char* env = std::getenv("ZOR_ADDRESS"); env && *env) {
            if (zor::parse_address(env, a) != 0) {
                errno = EINVAL;
                return nullptr;
            }
        } else {
            a = zor::default_address();
            // The default socket only in a folder that is this user's alone: commands must
            // not go to a socket that somebody else put there.
            if (zor::check_socket_folder(a.path) != 0) {
                errno = EPERM;
                return nullptr;
            }
        }
        auto* c = new (std::nothrow) zor_client;
        if (!c) {
            errno = ENOMEM;
            return nullptr;
        }
        if (c->c.connect(a, timeout_ms) != 0) {
            const int e = errno;
            delete c;
            errno = e;
            return nullptr;
        }
        return c;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

int zor_client_call(zor_client* c, const char* name, const char* params, char* out, int outsize,
                    int timeout_ms) {
    if (!c || !name || outsize < 0 || (!out && outsize > 0) || timeout_ms < 1)
        return zor::ERR_BAD_PARAM;
    try {
        zor::reply r;
        int code = c->c.call(name, params ? params : "", timeout_ms, r);
        copy_out(r.from_peer ? r.text : r.message, out, outsize);
        return code;
    } catch (...) {
        copy_out(std::string(), out, outsize);
        return zor::ERR_NO_BUFFER;
    }
}

void zor_client_close(zor_client* c) { delete c; }

}  // extern "C"
