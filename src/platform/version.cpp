// Version texts: "a.b.c.d" with one to four decimal components, packed one byte each with
// the first in the top byte. Pure text parsing; no OS call.
#include <zor/base.h>

#include <cstdint>

namespace vodavu {

int read_ver(const char* text) noexcept {
    if (text == nullptr || *text == '\0') return 0;
    uint32_t ver = 0;
    int parts = 0;
    const char* p = text;
    for (;;) {
        if (*p < '0' || *p > '9') return 0;  // an empty component or a stray character
        unsigned value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 255) return 0;
        }
        ver |= static_cast<uint32_t>(value) << (8 * (3 - parts));
        ++parts;
        if (*p == '\0') break;
        if (*p != '.' || parts == 4) return 0;
        ++p;
    }
    // 255 in the top byte gives a negative int: the bits are the version either way.
    return static_cast<int>(ver);
}

}  // namespace vodavu
