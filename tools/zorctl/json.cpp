/*
 * Escapes bytes into JSON string literals and builds one compact JSON text by appending to a
 * single buffer. The writer's calls share one flag, m_need_comma: a finished value or closed
 * container sets it, an opening bracket or a key clears it. No nesting is recorded or checked, so
 * the caller must pair each begin with its end and follow each key with one value.
 */
#include "json.h"

#include <cstdio>

namespace zorctl {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    // 0xc0 and 0xc1 could start only overlong forms, so two-byte leads begin at 0xc2.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must precede the loop: it keeps s[i + k] in range when the text ends inside a sequence.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, 0x82, then 0x20ac.
        cp = (cp << 6) | (t & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    return len;
}

}  // namespace

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t len = utf8_sequence(s, i);
            if (len == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

void json_writer::separate() {
    if (m_need_comma) m_out.push_back(',');
}

json_writer& json_writer::begin_object() {
    separate();
    m_out.push_back('{');
    m_need_comma = false;
    return *this;
}

json_writer& json_writer::end_object() {
    m_out.push_back('}');
    // The closed object is itself an element of whatever encloses it, so a following sibling needs
    // a comma.
    m_need_comma = true;
    return *this;
}

json_writer& json_writer::begin_array() {
    separate();
    m_out.push_back('[');
    m_need_comma = false;
    return *this;
}

json_writer& json_writer::end_array() {
    m_out.push_back(']');
    m_need_comma = true;
    return *this;
}

json_writer& json_writer::key(std::string_view k) {
    separate();
    m_out += json_string(k);
    m_out.push_back(':');
    // Keeps the value's own separate() from putting a comma after the colon.
    m_need_comma = false;
    return *this;
}

json_writer& json_writer::value(std::string_view s) {
    separate();
    m_out += json_string(s);
    m_need_comma = true;
    return *this;
}

// Without this overload a string literal would convert to bool and print true. Null is caught
// before string_view would read through it.
json_writer& json_writer::value(const char* s) {
    if (!s) return null();
    return value(std::string_view(s));
}

json_writer& json_writer::value(int64_t v) {
    separate();
    m_out += std::to_string(v);
    m_need_comma = true;
    return *this;
}

json_writer& json_writer::value(bool v) {
    separate();
    m_out += v ? "true" : "false";
    m_need_comma = true;
    return *this;
}

json_writer& json_writer::null() {
    separate();
    m_out += "null";
    m_need_comma = true;
    return *this;
}

}  // namespace zorctl
