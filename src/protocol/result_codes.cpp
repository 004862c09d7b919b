// Names and meanings of the result codes, generated from the one list in zor/types.h.
#include <zor/types.h>

#include <cstdio>

extern "C" {

const char* zor_result_name(int32_t code) {
    switch (code) {
// Stringizes the enumerator's own name. Two list entries with the same value would give duplicate
// case labels and fail to compile.
#define ZOR_RESULT_NAME_(name, value, text) \
    case zor::name:                         \
        return #name;
        ZOR_RESULT_CODES(ZOR_RESULT_NAME_)
#undef ZOR_RESULT_NAME_
    }
    return nullptr;
}

const char* zor_result_text(int32_t code) {
    switch (code) {
#define ZOR_RESULT_TEXT_(name, value, text) \
    case zor::name:                         \
        return text;
        ZOR_RESULT_CODES(ZOR_RESULT_TEXT_)
#undef ZOR_RESULT_TEXT_
    }
    return nullptr;
}

// Returns what snprintf returns: the full length, which reaches or exceeds size when the text was
// cut.
int zor_result_describe(int32_t code, char* buf, size_t size) {
    const char* name = zor_result_name(code);
    // Unsigned so that a negative code prints as its 32 bits: -1 shows as 0xFFFFFFFF.
    const unsigned hex = static_cast<uint32_t>(code);
    if (!name) return std::snprintf(buf, size, "0x%08X (not a known result code)", hex);
    return std::snprintf(buf, size, "%s (0x%08X): %s", name, hex, zor_result_text(code));
}

}  // extern "C"
