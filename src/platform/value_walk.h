// The walk over one value of a parameter text, shared by vodavu::str::read_value and
// skip_value and by the pair reader of zor/param_text.h, so that the value syntax has one
// home. Internal to the library.
//
// A value is bare (every byte up to ',', ';' or the end) or quoted ('"', bytes up to the
// next unescaped '"', that '"'; a backslash takes the next byte literally). A quoted
// value that is never closed ends at the end of the text, and so does a backslash at the
// very end.
#ifndef ZOR_SRC_PLATFORM_VALUE_WALK_H
#define ZOR_SRC_PLATFORM_VALUE_WALK_H

namespace vodavu {
namespace detail {

// The end of a NUL-terminated text: its NUL.
struct nul_end {
    bool at(const char* p) const noexcept { return *p == '\0'; }
};

// The end of a text given with its size: one past its last byte. A NUL is a byte as any
// other.
struct span_end {
    const char* end;
    bool at(const char* p) const noexcept { return p == end; }
};

// Walks one value from p, handing each of its characters (quotes and escape backslashes
// left out) to put. Returns the first position after the value, never one past the end;
// closed, when given, tells whether a quoted value found its closing quote (always true
// for a bare value).
template <typename End, typename Put>
const char* walk_value(const char* p, End end, Put put, bool* closed = nullptr) noexcept {
    if (closed != nullptr) *closed = true;
    if (end.at(p) || *p != '"') {
        for (; !end.at(p) && *p != ',' && *p != ';'; ++p) put(*p);
        return p;
    }
    ++p;  // the opening quote
    for (;;) {
        if (end.at(p)) break;
        const char c = *p;
        if (c == '"') return p + 1;
        if (c == '\\') {
            if (end.at(p + 1)) {
                ++p;  // a backslash at the very end
                break;
            }
            put(p[1]);
            p += 2;
            continue;
        }
        put(c);
        ++p;
    }
    if (closed != nullptr) *closed = false;
    return p;
}

}  // namespace detail
}  // namespace vodavu

#endif  // ZOR_SRC_PLATFORM_VALUE_WALK_H
