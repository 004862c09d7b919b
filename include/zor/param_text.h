// zor/param_text.h: reading and writing parameter texts.
//
// A parameter text is what follows a message header: key=value pairs separated by ','
// and ended by ';', as in `a=2,b=3;` or `name="a,b",n=-4;`. The bare ';' is the text
// without pairs.
//   name   a non-empty run of name characters: ASCII letters, digits, '_' and '~'.
//   value  bare: every character up to the next ',', ';' or the end of the text; or
//          quoted: '"', then characters up to the next unescaped '"', then that '"';
//          inside, a backslash takes the next character literally (\" is a quote, \\ a
//          backslash). A value is taken exactly as written: blanks are part of it.
// A text is well-formed when its pairs end at a ';'; whatever follows that ';' is not
// read. After a ',' an empty name ends the pairs as well, so `a=1,;` is well-formed. When
// a key occurs more than once, the last occurrence wins.
//
// Reading: `reader` walks the pairs one by one (views into the text, nothing copied) and
// says where and why it stopped; `find`, `get_int` and `get_str` answer one key. The
// read_param_* functions are the fixed-shape readers the library's own interfaces use.
// Writing: `writer` appends pairs to a buffer of the caller's, quoting values that need
// it, and closes the text with ';'.
//
// None of these functions allocates, throws, or changes the text it reads, and none
// reads past the end of its text: a NUL-terminated text ends at its NUL; a text given
// with its size ends after that many bytes. Texts and keys must not be null unless a
// function says otherwise. Nothing here keeps state between calls or takes a lock: any
// number of threads may read and write texts at once, each with its own reader and writer.
#ifndef ZOR_PARAM_TEXT_H
#define ZOR_PARAM_TEXT_H

#include <zor/base.h>
#include <zor/types.h>

#include <cstddef>
#include <cstdint>

namespace zor {
namespace param {

/* Names */

// True for the bytes a name is made of.
inline bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '~';
}

// The first character after the name that starts text (text itself when there is none).
ZOR_API const char* skip_name(const char* text) noexcept;

// Copies the name that starts text into buf, at most size-1 characters, and terminates
// buf (size 0: nothing is written). Returns the first character not copied: the character
// after the name, or for a name of size characters or more the first one that did not fit.
ZOR_API const char* copy_name(const char* text, char* buf, unsigned size) noexcept;

/* Numbers */

// Reads a decimal integer as strtol with base 10 does (leading white space, an optional
// sign, digits), saturating to the 32-bit range. Returns the first character after it;
// without digits stores 0 and returns text.
ZOR_API const char* read_int(const char* text, int& value) noexcept;

// Reads the len bytes at s as a decimal 32-bit integer: an optional '+' or '-', then one
// or more digits, and nothing else (no blanks). Returns true and stores the value; false,
// with value untouched, for anything else, values outside the 32-bit range included.
ZOR_API bool to_int32(const char* s, size_t len, int32_t& value) noexcept;

/* Reading pair by pair */

// One pair as it stands in its text: views into the text, not terminated.
struct pair {
    const char* name = nullptr;   // the name's first character
    size_t name_len = 0;          // at least 1
    const char* value = nullptr;  // the value as written, a quoted one with both its quotes
    size_t value_len = 0;
    bool quoted = false;  // the value is quoted

    // True when the name is exactly key (a NUL-terminated text).
    ZOR_API bool is(const char* key) const noexcept;

    // Copies the value without quotes and escape backslashes into buf: at most size-1
    // bytes, then a NUL (size 0: nothing is written). Returns the length of the whole
    // unquoted value, so a result of size or more says that buf holds only its start.
    // The unquoted value is never longer than value_len.
    ZOR_API size_t copy_value(char* buf, size_t size) const noexcept;

    // The value as a decimal 32-bit integer, as to_int32 reads it: true and the value in
    // out; false, out untouched, for a quoted value or anything that is no such integer.
    ZOR_API bool get_int(int32_t& out) const noexcept;
};

// Walks the pairs of one text. (Its exported members are marked one by one, so that its
// private helpers stay out of the library's interface; the same holds for writer.)
//
//     zor::param::reader r(para);
//     zor::param::pair p;
//     while (r.next(p)) { if (p.is("a")) ...; }
//     if (!r.ok()) return zor::ERR_BAD_PARAM;
//
// A pair is handed out once its value is complete; what follows it (',' or ';' or a fault)
// is judged by the next call. So a text that goes wrong after a pair still hands out that
// pair before next returns false.
class reader {
   public:
    // Why the walk ended, or that it goes on.
    enum class state {
        reading,         // next may give more pairs
        done,            // the pairs ended at a ';': the text is well-formed
        missing_equals,  // a name is not followed by '='; stop() is the character after it
        open_quote,      // a quoted value is never closed; stop() is the end of the text
        missing_end,     // where ',' or ';' (or after ',' a name) belongs stands another
                         // character, or the text ends; stop() is that place
    };

    // A NUL-terminated text: it ends at its NUL.
    ZOR_API explicit reader(const char* text) noexcept;
    // The size bytes at text, which need not be terminated. A NUL among them is a byte as
    // any other: part of a value, and no name character. A null text is the empty text
    // (whatever size says).
    ZOR_API reader(const char* text, size_t size) noexcept;

    // Reads the next pair into p and returns true; returns false once the pairs have
    // ended (p is then left as it was), and at every later call.
    ZOR_API bool next(pair& p) noexcept;

    state get_state() const noexcept { return m_state; }
    // True once the walk ended at the ';' of a well-formed text.
    bool ok() const noexcept { return m_state == state::done; }
    // Where the walk stands: after the end, where it stopped (see state). For a
    // well-formed text that is its ';'. May be the end of the text, which is not to be
    // read for a text given with its size.
    const char* stop() const noexcept { return m_pos; }
    // The name the walk read last, for messages about a fault: after missing_equals the
    // name without '=', after open_quote the name of the value never closed, else the
    // name of the last pair handed out. Not terminated; null (length 0) before any name.
    const char* last_name() const noexcept { return m_name; }
    size_t last_name_len() const noexcept { return m_name_len; }

   private:
    bool at_end(const char* p) const noexcept;
    bool end_at(const char* p, state s) noexcept;  // ends the walk at p; false
    const char* m_pos;
    const char* m_end;  // one past the last byte; null for a NUL-terminated text
    const char* m_name;
    size_t m_name_len;
    state m_state;
    bool m_after_value;  // m_pos stands right after a value
};

/* Reading one key of a NUL-terminated text */

// The last pair named key. 0 and the pair in out; ERR_NOT_FOUND when the text is
// well-formed but has no such pair; ERR_BAD_PARAM when the text is malformed (then out is
// left as it was, also if the key was seen before the fault).
ZOR_API int find(const char* text, const char* key, pair& out) noexcept;

// The value of the last pair named key as a decimal 32-bit integer (see to_int32). 0 and
// the value in out; ERR_NOT_FOUND when the well-formed text has no such pair;
// ERR_BAD_PARAM when the text is malformed or the value is quoted or no such integer.
// out is written only on success.
ZOR_API int get_int(const char* text, const char* key, int32_t& out) noexcept;

// The unquoted value of the last pair named key, copied into buf as pair::copy_value
// copies it. The whole value's length (0 or more: size or more says it was cut);
// ERR_NOT_FOUND when the well-formed text has no such pair; ERR_BAD_PARAM when the text
// is malformed. buf is written only on success.
ZOR_API int get_str(const char* text, const char* key, char* buf, size_t size) noexcept;

/* Fixed-shape readers
 *
 * Each reads the pairs of a NUL-terminated text and stores the value of each wanted key,
 * and returns the position where it stopped: the text is well-formed exactly when that
 * position holds ';'. Outputs are written only when their key occurs (again at each
 * further occurrence, so the last one wins); the caller presets them. Integer values are
 * read by read_int right from the '=' (the position after the digits must be ',' or ';'
 * for the walk to go on); text values are read with vodavu::str::read_value, cut to what
 * their output holds. */

ZOR_API const char* read_param_str(const char* text, const char* key,
                                   vodavu::static_str& value) noexcept;
ZOR_API const char* read_param_int(const char* text, const char* key, int& value) noexcept;
// ikey is tested before skey.
ZOR_API const char* read_param_int_str(const char* text, const char* ikey, int& ivalue,
                                       const char* skey, vodavu::static_str& svalue) noexcept;
// key1 is tested before key2.
ZOR_API const char* read_param_int_int(const char* text, const char* key1, int& value1,
                                       const char* key2, int& value2) noexcept;

/* Writing */

// Writes the len bytes at value in quotes, each '"' and '\' preceded by a backslash (every
// other byte, NUL included, as it is), into buf: at most size-1 bytes, then a NUL (size 0:
// nothing is written; buf may then be null). Returns the length of the whole quoted text,
// so a result of size or more says that buf holds only its start.
ZOR_API size_t quote(const char* value, size_t len, char* buf, size_t size) noexcept;

// True when value cannot be written bare: it holds ',' or ';' or starts with '"'.
ZOR_API bool needs_quotes(const char* value) noexcept;

// Builds one parameter text in a caller's buffer.
//
//     char buf[zor::MSG_TEXT_MAX + 1];
//     zor::param::writer w(buf, sizeof buf);
//     w.add_int("sum", 5).add_str("note", "a,b");
//     int n = w.finish();                      // sum=5,note="a,b";
//     if (n < 0) return n;
//     return ch->send_reply_raw(hdr, 0, w.text(), static_cast<size_t>(n));
//
// The first failure sticks: later adds do nothing and finish returns it. The buffer
// always holds a terminated text (when its size is above 0), but only what finish
// accepted is a whole parameter text.
class writer {
   public:
    // Writes into the size bytes at buf, which must outlive the writer. size 0 (buf may
    // then be null) makes a writer that only counts: see needed().
    ZOR_API writer(char* buf, size_t size) noexcept;

    // Appends key=value, the value bare when it can be read back so (see needs_quotes) and
    // quoted otherwise. A null value writes the empty value. A key that is null, empty
    // or holds a character other than a name character fails the writer (ERR_BAD_PARAM).
    ZOR_API writer& add_str(const char* key, const char* value) noexcept;
    // Appends key=value with the value in decimal.
    ZOR_API writer& add_int(const char* key, int64_t value) noexcept;

    // Closes the text with ';'. Returns the text's length without its NUL; ERR_BAD_PARAM
    // when a key was refused; ERR_FORMAT when the text with its NUL does not fit the
    // buffer. Once only: a second call returns the result again, and an add after it
    // fails the writer with ERR_BAD_PARAM.
    ZOR_API int finish() noexcept;

    // The buffer (the empty text for a writer without one).
    const char* text() const noexcept { return m_size > 0 ? m_buf : ""; }
    // The length the whole text has so far, whether or not it fit the buffer: a buffer of
    // needed()+1 bytes holds it.
    size_t needed() const noexcept { return m_len; }

   private:
    void put(char c) noexcept;
    bool start_pair(const char* key) noexcept;
    char* m_buf;
    size_t m_size;
    size_t m_len;  // characters written or counted
    int m_error;
    bool m_finished;
};

}  // namespace param
}  // namespace zor

#endif  // ZOR_PARAM_TEXT_H
