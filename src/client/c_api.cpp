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

// The message of this thread's last connect or call ("" after a success): C has no
// exceptions and errno carries no text, so a C caller finds the C++ client's words here.
thread_local std::string last_error;

// Copies s into out (outsize bytes), cut and NUL-terminated.
void copy_out(const std::string& s, char* out, int outsize) {
    if (!out || outsize <= 0) return;
    const size_t n =
        s.size() < static_cast<size_t>(outsize) - 1 ? s.size() : static_cast<size_t>(outsize) - 1;
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

// What an error reply means for people: the C++ client hands its caller the code and the
// text; a C caller gets them in one line.
std::string error_reply_message(const zor::client& c, const char* name, const zor::reply& r) {
    char code[160];
    zor_result_describe(r.code, code, sizeof code);
    std::string m = c.peer() + " answered " + name + " with " + code;
    if (!r.text.empty()) m += " (its text: " + r.text + ")";
    return m;
}

// Why zor_client_call refuses its arguments, or null when they are fine.
const char* bad_call_arguments(const zor_client* c, const char* name, const char* out, int outsize,
                               int timeout_ms) {
    if (!c) return "no client (connect first)";
    if (!name) return "no method name (give \"interface.method\")";
    if (outsize < 0) return "a negative size for the reply's buffer";
    if (!out && outsize > 0) return "no buffer for the reply, but a size above 0";
    if (timeout_ms < 1) return "the time limit must be at least 1 ms";
    return nullptr;
}

}  // namespace

extern "C" {

zor_client* zor_client_connect(const char* address, int timeout_ms) {
    try {
        last_error.clear();
        if (timeout_ms < 1) {
            last_error = "the time limit must be at least 1 ms";
            errno = EINVAL;
            return nullptr;
        }
        auto* c = new (std::nothrow) zor_client;
        if (!c) {
            last_error = "no memory for a client";
            errno = ENOMEM;
            return nullptr;
        }
        // The client chooses the address as every client of the family does: NULL or ""
        // means $ZOR_ADDRESS, else the default socket in a folder private to this user.
        std::string err;
        if (c->c.connect(address ? address : "", timeout_ms, &err) != 0) {
            const int e = errno;
            delete c;
            last_error = err;
            errno = e;
            return nullptr;
        }
        return c;
    } catch (...) {
        last_error = "out of memory";  // short enough to need no allocation
        errno = ENOMEM;
        return nullptr;
    }
}

int zor_client_call(zor_client* c, const char* name, const char* params, char* out, int outsize,
                    int timeout_ms) {
    try {
        last_error.clear();
        if (const char* why = bad_call_arguments(c, name, out, outsize, timeout_ms)) {
            last_error = why;
            return zor::ERR_BAD_PARAM;
        }
        zor::reply r;
        int code = c->c.call(name, params ? params : "", timeout_ms, r);
        if (code < 0) last_error = r.from_peer ? error_reply_message(c->c, name, r) : r.message;
        // An error reply without text would leave the caller with nothing to show.
        copy_out(r.from_peer && !(code < 0 && r.text.empty()) ? r.text : last_error, out, outsize);
        return code;
    } catch (...) {
        last_error = "out of memory";
        copy_out(std::string(), out, outsize);
        return zor::ERR_NO_BUFFER;
    }
}

const char* zor_client_last_error(void) { return last_error.c_str(); }

const char* zor_client_data_path(const zor_client* c) { return c ? c->c.data_path() : "socket"; }

void zor_client_close(zor_client* c) { delete c; }

}  // extern "C"
