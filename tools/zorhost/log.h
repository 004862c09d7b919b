// Logging of the host daemon: one line per event on stderr, "zorhost: LEVEL: text".
//
// The level is set once at start, before any thread runs; every thread may log. Each line
// goes out in one write, so lines of different threads never mix. Text that a peer sent
// is never logged above debug, and whatever comes from outside (peer text, file names
// from configuration) passes through printable() first so that it cannot forge lines.
#ifndef ZORHOST_LOG_H
#define ZORHOST_LOG_H

#include <cstddef>
#include <string>

namespace zorhost {

enum class log_level : int { error = 0, warning = 1, info = 2, debug = 3 };

void set_log_level(log_level level);
log_level get_log_level();
inline bool log_enabled(log_level level);

// Reads "error", "warning", "info" or "debug". False for anything else.
bool parse_log_level(const char* text, log_level& out);

// Writes one line at level, when the level is enabled.
void log(log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The bytes as text that is safe to put in a log line: printable ASCII stays, a backslash
// doubles, every other byte becomes \xNN. At most max input bytes are shown; "..."
// marks a cut.
std::string printable(const char* data, size_t len, size_t max = 200);
std::string printable(const char* text);

namespace detail {
extern int g_level;
}

inline bool log_enabled(log_level level) { return static_cast<int>(level) <= detail::g_level; }

}  // namespace zorhost

#endif
