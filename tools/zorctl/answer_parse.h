// Reading what a peer answers: parameter texts, reply headers and the interface
// description XML. Everything here works on bytes received from another process, so every
// function takes any input (any length, any byte values) and reports malformed input as
// false with a message in err; none of them throws, crashes or reads past its input.
//
// Parameter texts are key=value pairs separated by ',' and ended by ';'. A key is a
// non-empty run of name characters (ASCII letters, digits, '_', '~'). A value is either
// bare (everything up to the next ',' or ';') or quoted: '"', characters up to the next
// unescaped '"', then that '"'; inside, a backslash takes the next character literally
// (\" a quote, \\ a backslash). Nothing after the ';' is read.
// The pairs are walked by the library's reader (zor/param_text.h); these functions add the
// messages that say what went wrong where.
#ifndef ZORCTL_ANSWER_PARSE_H
#define ZORCTL_ANSWER_PARSE_H

#include <zor/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorctl {

/* Parameter texts */

struct text_pair {
    std::string key;
    std::string value;  // without quotes and escape backslashes
    bool quoted = false;
};

// True for an ASCII letter, digit, '_' or '~'.
bool is_name_char(char c);
// True when s is a non-empty run of name characters.
bool is_name(std::string_view s);

// Splits text into its pairs. Returns true when the text is well-formed up to its ';';
// false, with a message that says what was found where, otherwise (out then holds the
// pairs read before the fault).
bool parse_pairs(std::string_view text, std::vector<text_pair>& out, std::string& err);

// The last pair with that key (the last occurrence wins, as the system's own readers
// decide), or null.
const text_pair* find_pair(const std::vector<text_pair>& pairs, std::string_view key);

// Reads a decimal signed 32-bit integer: an optional '+' or '-', then digits, nothing
// else. False for anything else, out-of-range values included.
bool parse_int32(std::string_view s, int32_t& out);

// Reads the integer answer "key=N;" (other pairs may come along). False with err when the
// text is malformed, the key is missing or its value is no 32-bit integer.
bool read_int_answer(std::string_view text, std::string_view key, int32_t& out, std::string& err);

// Reads the text answer key="...";, quotes and backslashes in the value escaped. A peer
// that writes the value between the quotes without escaping it gives an answer that does
// not parse as pairs when the value holds a quote; such an answer is still taken when it
// has exactly the shape key="...";, the value then being the bytes between the first and
// the last quote.
bool read_text_answer(std::string_view text, std::string_view key, std::string& out,
                      std::string& err);

// value in quotes with '"' and '\' escaped, for sending: quote_value("a\"b") is "a\"b"
// with the inner quote preceded by a backslash.
std::string quote_value(std::string_view value);

/* Reply headers */

enum class frame_check {
    ok,            // a reply to the command with the expected serial
    bad_magic,     // the first four bytes are not the message magic
    bad_flag,      // neither a reply nor a command
    not_a_reply,   // a command from the peer: not an answer
    other_serial,  // a reply to some other command
};

// Classifies a received header against the serial of the command waiting for its answer.
frame_check check_reply_header(const zor::msg_hdr& hdr, uint32_t serial);

// The text of a received message from its size bytes of body. size 0 gives the empty
// text. Otherwise the last byte must be the NUL (false with err when it is not); the
// text ends at the first NUL.
bool body_text(const char* body, size_t size, std::string& text, std::string& err);

/* The interface description ("msgs") */

struct method_info {
    int id = 0;
    std::string name;
    std::string desc;
};

struct interface_info {
    int ifid = 0;
    std::string name;
    int mcount = 0;                    // method ids as the interface counts them, id 0 included
    std::optional<bool> stub;          // unknown when learnt without the description
    bool loaded = false;               // stubs: whether the plugin is loaded
    std::string plugin;                // stubs: the plugin's configured name
    std::vector<method_info> methods;  // named methods, ascending id
};

// Reads the description: a "messages" element with one "msgif" child per interface
// ("ifno", "name", "mcount"; stubs add "loaded" and "plugin") and "method" children
// ("idx", "name", "desc"). False with err for malformed XML, another top element, or a
// missing or non-numeric ifno, mcount or idx.
bool parse_description(std::string_view xml, std::vector<interface_info>& out, std::string& err);

// The description indented, one element a line: the whole "messages" element when name
// is null, else the first "msgif" element of that name (false with err "no interface
// named ..." when none). False with err for malformed XML.
bool indent_description(std::string_view xml, const char* name, std::string& out, std::string& err);

// Writes interfaces in the shape of the description, indented (for peers that cannot
// send it: the same elements, learnt method by method). whole adds the "messages"
// element around them.
std::string description_xml(const std::vector<interface_info>& interfaces, bool whole);

/* The host's plugins ("zorhost.plugin_info") */

struct plugin_entry {
    std::string name;
    std::string version;    // "a.b.c.d"
    std::string loaded_by;  // "start" (a plugin list), "stub" (an interface's first call), ...
    std::vector<std::string> interfaces;
    std::string path;
    std::string desc;
};

struct plugin_list {
    std::vector<plugin_entry> plugins;
    int count = 0;     // plugins loaded in the host
    int left_off = 0;  // plugins that did not fit in the answer
};

// Reads <plugins count="N" [more="M"]> with one <plugin name ver loaded_by interfaces>
// (children <path>, <desc>) per plugin; interfaces is a blank-separated list. False with
// err for malformed XML, another top element, a plugin without a name, or a count that
// is missing or not a number from 0.
bool parse_plugin_list(std::string_view xml, plugin_list& out, std::string& err);

}  // namespace zorctl

#endif
