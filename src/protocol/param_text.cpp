// Readers and writer of parameter texts (see zor/param_text.h).
#include <zor/param_text.h>

#include <cstdint>
#include <cstring>

#include "platform/value_walk.h"

namespace zor {
namespace param {

namespace {

// The white space that strtol passes over in the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One wanted key and where its value goes: an integer or a text output.
struct wanted {
    const char* key;
    // Non-null picks the integer reader. When it is null, str_out is dereferenced on a match, so
    // each row must set one of the two.
    int* int_out;
    vodavu::static_str* str_out;
};

// The walk shared by every pair reader. keys are tested in order; the first match reads
// the value, any other name has its value passed over.
const char* read_pairs(const char* text, const wanted* keys, unsigned count) noexcept {
    // Outputs of keys that do not occur keep their old contents, and a repeated key overwrites its
    // output, so its last value stands.
    const char* p = text;
    for (;;) {
        const char* e = skip_name(p);
        if (e == p || *e != '=') return e;
        const char* value = e + 1;
        const wanted* match = nullptr;
        for (unsigned i = 0; i < count; ++i) {
            if (vodavu::str::nstrcmp(keys[i].key, p, e) == 0) {
                match = &keys[i];
                break;
            }
        }
        if (match == nullptr) {
            e = vodavu::str::skip_value(value);
        } else if (match->int_out != nullptr) {
            e = read_int(value, *match->int_out);
        } else {
            e = vodavu::str::read_value(value, *match->str_out);
        }
        // Only a comma continues the walk: "a=12x,b=3" stores 12, returns at the x and never
        // reaches b.
        if (*e != ',') return e;
        p = e + 1;
    }
}

}  // namespace

const char* skip_name(const char* text) noexcept {
    while (is_name_char(*text)) ++text;
    return text;
}

// A name too long for buf is cut, and the result points at the first character not copied: with
// size 4, "serial" leaves "ser" in buf and returns at "ial". With size 0 buf is not touched.
const char* copy_name(const char* text, char* buf, unsigned size) noexcept {
    if (size == 0) return text;
    unsigned n = 0;
    while (n < size - 1 && is_name_char(text[n])) {
        buf[n] = text[n];
        ++n;
    }
    buf[n] = '\0';
    return text + n;
}

const char* read_int(const char* text, int& value) noexcept {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Without a digit the result is text itself, before any space or sign. In read_pairs "a=,b=1"
    // thus stores 0 for a and goes on at the comma.
    if (*p < '0' || *p > '9') {
        value = 0;
        return text;
    }
    // Accumulate the magnitude, stopping its growth once it is past the 32-bit range; the
    // remaining digits are still consumed, as strtol does.
    const int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        // The test precedes the multiplication, so magnitude grows at most one digit past limit,
        // to 21474836489, which 64 bits hold easily.
        if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    if (negative) {
        // Both ends saturate: 2147483648 becomes INT32_MAX without a sign and INT32_MIN with a
        // minus.
        value = magnitude >= limit ? INT32_MIN : static_cast<int>(-magnitude);
    } else {
        value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
    }
    return p;
}

const char* read_param_str(const char* text, const char* key, vodavu::static_str& value) noexcept {
    const wanted keys[] = {{key, nullptr, &value}};
    return read_pairs(text, keys, 1);
}

const char* read_param_int(const char* text, const char* key, int& value) noexcept {
    const wanted keys[] = {{key, &value, nullptr}};
    return read_pairs(text, keys, 1);
}

const char* read_param_int_str(const char* text, const char* ikey, int& ivalue, const char* skey,
                               vodavu::static_str& svalue) noexcept {
    // Row order matters if both keys are equal: the integer row matches first and svalue is never
    // written.
    const wanted keys[] = {{ikey, &ivalue, nullptr}, {skey, nullptr, &svalue}};
    return read_pairs(text, keys, 2);
}

const char* read_param_int_int(const char* text, const char* key1, int& value1, const char* key2,
                               int& value2) noexcept {
    const wanted keys[] = {{key1, &value1, nullptr}, {key2, &value2, nullptr}};
    return read_pairs(text, keys, 2);
}

/* Numbers */

bool to_int32(const char* s, size_t len, int32_t& value) noexcept {
    // Stricter than read_int: no leading space, no trailing characters and no saturation. value is
    // written only on success, and an empty text or a lone sign fails.
    size_t i = 0;
    bool negative = false;
    if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= len) return false;
    // The magnitude stays within 64 bits: it is given up once it is past the 32-bit range.
    int64_t v = 0;
    for (; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // One more than INT32_MAX passes here because "-2147483648" needs it; the range test after
        // the sign is applied rejects the same digits when positive.
        if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

/* pair */

bool pair::is(const char* key) const noexcept {
    return name != nullptr && vodavu::str::nstrcmp(key, name, name + name_len) == 0;
}

// Returns the full decoded length even when buf is too small: six characters into size 4 store
// three and a NUL and return 6. With size 0 nothing is written, so the call only measures.
size_t pair::copy_value(char* buf, size_t size) const noexcept {
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < size) buf[n] = c;
        ++n;
    };
    if (value != nullptr) {
        vodavu::detail::walk_value(value, vodavu::detail::span_end{value + value_len}, put);
    }
    if (size > 0) buf[n < size ? n : size - 1] = '\0';
    return n;
}

bool pair::get_int(int32_t& out) const noexcept {
    // A quoted value counts as text, so "12" in quotes is no integer.
    return !quoted && value != nullptr && to_int32(value, value_len, out);
}

/* reader */

namespace {

// The end of the text a reader walks, as the value walk takes it.
template <typename Fn>
auto with_end(const char* end, Fn fn) noexcept {
    // The two end types differ, so fn must be generic; a null end selects the walk that stops at
    // the NUL.
    return end != nullptr ? fn(vodavu::detail::span_end{end}) : fn(vodavu::detail::nul_end{});
}

}  // namespace

reader::reader(const char* text) noexcept
    : m_pos(text),
      m_end(nullptr),
      m_name(nullptr),
      m_name_len(0),
      m_state(state::reading),
      m_after_value(false) {}

// A null text reads as an empty span. m_end then copies m_pos, so m_pos must be declared before
// m_end in the class, as members are initialised in declaration order.
reader::reader(const char* text, size_t size) noexcept
    : m_pos(text != nullptr ? text : ""),
      m_end(text != nullptr ? text + size : m_pos),
      m_name(nullptr),
      m_name_len(0),
      m_state(state::reading),
      m_after_value(false) {}

bool reader::at_end(const char* p) const noexcept {
    return m_end != nullptr ? p == m_end : *p == '\0';
}

// Fills p only when it returns true. Once the state has left reading, further calls return false
// and the position stays where the walk ended.
bool reader::next(pair& p) noexcept {
    if (m_state != state::reading) return false;
    const char* q = m_pos;
    if (m_after_value) {
        // What follows a value: ',' goes on, ';' ends the text, anything else is a fault.
        if (at_end(q) || (*q != ',' && *q != ';')) return end_at(q, state::missing_end);
        if (*q == ';') return end_at(q, state::done);
        ++q;
    }
    // A comma before the final ';' is accepted: in "a=1,;" the comma is stepped over, the name is
    // empty and the ';' gives done.
    const char* name = q;
    while (!at_end(q) && is_name_char(*q)) ++q;
    // No name: the pairs end here, well only at a ';'.
    if (q == name) return end_at(q, !at_end(q) && *q == ';' ? state::done : state::missing_end);
    // Recorded before the '=' and quote checks, so after either fault the reader still holds the
    // name of the pair that failed.
    m_name = name;
    m_name_len = static_cast<size_t>(q - name);
    if (at_end(q) || *q != '=') return end_at(q, state::missing_equals);
    const char* value = q + 1;
    bool closed = true;
    // The walk discards the characters and only finds where the value ends; decoding waits for
    // copy_value.
    const char* after = with_end(m_end, [&](auto end) {
        return vodavu::detail::walk_value(
            value, end, [](char) {}, &closed);
    });
    if (!closed) return end_at(after, state::open_quote);
    p.name = name;
    p.name_len = static_cast<size_t>(q - name);
    p.value = value;
    p.value_len = static_cast<size_t>(after - value);
    // The length test comes first because an empty value at the end of a sized text has no byte to
    // read.
    p.quoted = p.value_len > 0 && *value == '"';
    // The separator is judged by the next call, so "a=1" without ';' still delivers its pair
    // before missing_end is reported.
    m_pos = after;
    m_after_value = true;
    return true;
}

bool reader::end_at(const char* p, state s) noexcept {
    m_pos = p;
    m_state = s;
    return false;
}

/* One key */

int find(const char* text, const char* key, pair& out) noexcept {
    reader r(text);
    pair p;
    pair found;
    bool seen = false;
    // Reads to the end even after a match: the last duplicate wins ("a=1,a=2;" finds 2), and a
    // fault behind the key fails the lookup. The pair points into text, which must outlive it.
    while (r.next(p)) {
        if (p.is(key)) {
            found = p;
            seen = true;
        }
    }
    if (!r.ok()) return ERR_BAD_PARAM;
    if (!seen) return ERR_NOT_FOUND;
    out = found;
    return 0;
}

int get_int(const char* text, const char* key, int32_t& out) noexcept {
    pair p;
    const int rc = find(text, key, p);
    if (rc < 0) return rc;
    return p.get_int(out) ? 0 : static_cast<int>(ERR_BAD_PARAM);
}

int get_str(const char* text, const char* key, char* buf, size_t size) noexcept {
    pair p;
    const int rc = find(text, key, p);
    if (rc < 0) return rc;
    const size_t n = p.copy_value(buf, size);
    // Clamped so that a huge length cannot turn negative and pass for an error code.
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}

/* Writing */

namespace {

// Hands each byte of value quoted (backslashes before '"' and '\') to put.
template <typename Put>
void put_quoted(const char* value, size_t len, Put put) noexcept {
    put('"');
    for (size_t i = 0; i < len; ++i) {
        if (value[i] == '"' || value[i] == '\\') put('\\');
        put(value[i]);
    }
    put('"');
}

}  // namespace

// Returns the length needed without the NUL: a"b becomes "a\"b", 6 characters, so size must be at
// least 7.
size_t quote(const char* value, size_t len, char* buf, size_t size) noexcept {
    size_t n = 0;
    put_quoted(value, len, [&](char c) {
        if (n + 1 < size) buf[n] = c;
        ++n;
    });
    if (size > 0) buf[n < size ? n : size - 1] = '\0';
    return n;
}

bool needs_quotes(const char* value) noexcept {
    // A '"' matters only as the first byte, where a reader would take the value as quoted; ',' and
    // ';' would end it at any place.
    return value != nullptr && (*value == '"' || std::strpbrk(value, ",;") != nullptr);
}

// A null buf gets size 0, so put only counts and finish reports ERR_FORMAT unless an earlier error
// takes precedence.
writer::writer(char* buf, size_t size) noexcept
    : m_buf(buf), m_size(buf != nullptr ? size : 0), m_len(0), m_error(0), m_finished(false) {
    if (m_size > 0) m_buf[0] = '\0';
}

void writer::put(char c) noexcept {
    // Writes character and NUL together, keeping the text terminated at each step; m_len counts on
    // past the end so that finish can detect the overflow.
    if (m_len + 1 < m_size) {
        m_buf[m_len] = c;
        m_buf[m_len + 1] = '\0';
    }
    ++m_len;
}

bool writer::start_pair(const char* key) noexcept {
    if (m_error != 0) return false;
    // The first error sticks and turns later adds into no-ops. Adding after finish is such an
    // error, and a repeated finish then returns it.
    if (m_finished || key == nullptr || *key == '\0' || *skip_name(key) != '\0') {
        m_error = ERR_BAD_PARAM;
        return false;
    }
    if (m_len > 0) put(',');
    for (const char* k = key; *k != '\0'; ++k) put(*k);
    put('=');
    return true;
}

writer& writer::add_str(const char* key, const char* value) noexcept {
    if (!start_pair(key)) return *this;
    if (value == nullptr) value = "";
    if (needs_quotes(value)) {
        put_quoted(value, std::strlen(value), [this](char c) { put(c); });
    } else {
        for (const char* v = value; *v != '\0'; ++v) put(*v);
    }
    return *this;
}

writer& writer::add_int(const char* key, int64_t value) noexcept {
    if (!start_pair(key)) return *this;
    // The magnitude as unsigned, so that the most negative value needs no special case.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[20];
    size_t n = 0;
    // Digits come out lowest first and are written in reverse; the loop body runs once even for 0,
    // giving "0".
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) put('-');
    while (n > 0) put(digits[--n]);
    return *this;
}

int writer::finish() noexcept {
    if (!m_finished) {
        if (m_error == 0) put(';');
        m_finished = true;
    }
    if (m_error != 0) return m_error;
    // The NUL needs a place too: "a=1;" has length 4 and fits only from size 5 up.
    if (m_len >= m_size || m_len > static_cast<size_t>(INT32_MAX)) return ERR_FORMAT;
    return static_cast<int>(m_len);
}

}  // namespace param
}  // namespace zor
