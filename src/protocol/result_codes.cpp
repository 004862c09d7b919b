// Names and meanings of the result codes, generated from the one list in zor/types.h.
#include <zor/types.h>

extern "C" {

const char* zor_result_name(int32_t code) {
    switch (code) {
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

}  // extern "C"
