/*
 * Filters log calls by one process-wide level, formats each line into a fixed stack buffer and
 * writes it to standard error. log() writes what it formats without escaping, so callers pass text
 * from outside through printable() and hand over the result as an argument. The level is a plain
 * integer without a lock, which is why it has to be set before threads start.
 */
#include "zorhost/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zorhost {

namespace detail {
int g_level = static_cast<int>(log_level::info);
}

namespace {
// Indexed by the numeric value of log_level, so the order must match the enum; parse_log_level
// turns the index back into a level.
const char* const level_names[] = {"error", "warning", "info", "debug"};
}

void set_log_level(log_level level) { detail::g_level = static_cast<int>(level); }

log_level get_log_level() { return static_cast<log_level>(detail::g_level); }

bool parse_log_level(const char* text, log_level& out) {
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(text, level_names[i]) == 0) {
            out = static_cast<log_level>(i);
            return true;
        }
    }
    return false;
}

void log(log_level level, const char* fmt, ...) {
    if (!log_enabled(level)) return;
    char line[2048];
    int n = std::snprintf(line, sizeof line, "zorhost: %s: ", level_names[static_cast<int>(level)]);
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    if (m < 0) m = 0;
    // vsnprintf returns the length the whole text would have had, so a 5000-byte message puts len
    // above 5000. The cap of 2046 leaves index 2046 for the newline.
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);
    if (len > sizeof line - 2) len = sizeof line - 2;  // cut: keep room for the newline
    line[len++] = '\n';
    // One write per line: lines of the loop thread and the main thread never interleave.
    const char* p = line;
    while (len > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, len);
        if (w <= 0) break;
        p += w;
        len -= static_cast<size_t>(w);
    }
}

std::string printable(const char* data, size_t len, size_t max) {
    std::string out;
    if (!data) return out;
    size_t shown = len < max ? len : max;
    out.reserve(shown + 8);
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, because a negative char would be widened for %02x: byte 0xff would print as
        // ffffffff, not ff.
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (shown < len) out += "...";
    return out;
}

std::string printable(const char* text) { return printable(text, text ? std::strlen(text) : 0); }

}  // namespace zorhost
