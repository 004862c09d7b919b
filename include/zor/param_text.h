// Readers of parameter texts: key=value pairs separated by ',' and ended by ';'.
//
// Every reader returns the position where it stopped, a pointer into the text; the caller
// takes the text as well-formed exactly when that position holds ';'. The readers never
// allocate, never change the text and never read past its terminating NUL. Outputs are
// written only when their key occurs (again at each further occurrence, so the last one
// wins); the caller presets them.
//
// Name characters are the ASCII letters, digits, '_' and '~'. Values are read and passed
// over with vodavu::str::read_value / skip_value (bare, or quoted with backslash escapes).
//
// Texts must not be null. Internal to the library.
#ifndef ZOR_PARAM_TEXT_H
#define ZOR_PARAM_TEXT_H

#include <zor/base.h>

namespace zor {
namespace param {

// True for the bytes a name is made of.
inline bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '~';
}

// The first character after the name that starts text (text itself when there is none).
const char* skip_name(const char* text);

// Copies the name that starts text into buf, at most size-1 characters, and terminates
// buf (size 0: nothing is written). Returns the first character not copied: the character
// after the name, or for a name of size characters or more the first one that did not fit.
const char* copy_name(const char* text, char* buf, unsigned size);

// Reads a decimal integer as strtol with base 10 does (leading white space, an optional
// sign, digits), saturating to the 32-bit range. Returns the first character after it;
// without digits stores 0 and returns text.
const char* read_int(const char* text, int& value);

// The pair readers: read the pairs from text and store the value of each wanted key.
const char* read_param_str(const char* text, const char* key, vodavu::static_str& value);
const char* read_param_int(const char* text, const char* key, int& value);
// ikey is tested before skey.
const char* read_param_int_str(const char* text, const char* ikey, int& ivalue, const char* skey,
                               vodavu::static_str& svalue);
// key1 is tested before key2.
const char* read_param_int_int(const char* text, const char* key1, int& value1, const char* key2,
                               int& value2);

}  // namespace param
}  // namespace zor

#endif  // ZOR_PARAM_TEXT_H
