// Readers of parameter texts (see zor/param_text.h).
#include <zor/param_text.h>

#include <cstdint>

namespace zor {
namespace param {

namespace {

// The white space that strtol passes over in the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One wanted key and where its value goes: an integer or a text output.
struct wanted {
    const char* key;
    int* int_out;
    vodavu::static_str* str_out;
};

// The walk shared by every pair reader. keys are tested in order; the first match reads
// the value, any other name has its value passed over.
const char* read_pairs(const char* text, const wanted* keys, unsigned count) {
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
        if (*e != ',') return e;
        p = e + 1;
    }
}

}  // namespace

const char* skip_name(const char* text) {
    while (is_name_char(*text)) ++text;
    return text;
}

const char* copy_name(const char* text, char* buf, unsigned size) {
    if (size == 0) return text;
    unsigned n = 0;
    while (n < size - 1 && is_name_char(text[n])) {
        buf[n] = text[n];
        ++n;
    }
    buf[n] = '\0';
    return text + n;
}

const char* read_int(const char* text, int& value) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        value = 0;
        return text;
    }
    // Accumulate the magnitude, stopping its growth once it is past the 32-bit range; the
    // remaining digits are still consumed, as strtol does.
    const int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
        ++p;
    }
    if (negative) {
        value = magnitude >= limit ? INT32_MIN : static_cast<int>(-magnitude);
    } else {
        value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
    }
    return p;
}

const char* read_param_str(const char* text, const char* key, vodavu::static_str& value) {
    const wanted keys[] = {{key, nullptr, &value}};
    return read_pairs(text, keys, 1);
}

const char* read_param_int(const char* text, const char* key, int& value) {
    const wanted keys[] = {{key, &value, nullptr}};
    return read_pairs(text, keys, 1);
}

const char* read_param_int_str(const char* text, const char* ikey, int& ivalue, const char* skey,
                               vodavu::static_str& svalue) {
    const wanted keys[] = {{ikey, &ivalue, nullptr}, {skey, nullptr, &svalue}};
    return read_pairs(text, keys, 2);
}

const char* read_param_int_int(const char* text, const char* key1, int& value1, const char* key2,
                               int& value2) {
    const wanted keys[] = {{key1, &value1, nullptr}, {key2, &value2, nullptr}};
    return read_pairs(text, keys, 2);
}

}  // namespace param
}  // namespace zor
