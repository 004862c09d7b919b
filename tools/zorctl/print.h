// zorctl's output: result codes for people, table cells, tables, JSON documents, answers,
// and the messages of failures. Everything that zorctl writes goes through here.
#ifndef ZORCTL_PRINT_H
#define ZORCTL_PRINT_H

#include <zor/client.h>

#include <cstdint>
#include <string>
#include <vector>

#include "answer_parse.h"

namespace zorctl {

struct options;

// Everything a command learnt about the interfaces, and where from.
struct description {
    std::vector<interface_info> interfaces;
    std::string xml;  // the "msgs" text, when it came that way
    bool from_msgs = false;
};

// "ERR_NOT_FOUND (0x80020004): no such interface, ..."; an unknown negative code as
// "0x80FF0000 (not a known result code)".
std::string describe_code(int32_t code);

// Text from a peer made safe for a table cell or a message: control characters would
// break the layout or drive the terminal, so they show as '?'.
std::string printable(const std::string& s);

// Rows in columns two blanks apart, the first row being the heading.
void print_table(const std::vector<std::vector<std::string>>& rows);

// The description as one JSON document; with_methods adds every interface's methods.
void print_json(const description& d, bool with_methods);

// Prints an answer of call (raw false: the text) or send (raw true: hret and text), as
// JSON with --json. detail says more about an error reply (what was not found); it goes
// with the error line, or under "detail" in JSON. Returns the exit status.
int print_answer(const zor::reply& r, const options& o, bool raw,
                 const std::string& detail = std::string());

// The methods a caller can call: the interface's method ids without id 0, which names
// no method.
int callable_methods(const interface_info& info);

// The host's plugins as a table, or as JSON with --json.
void print_plugins(const plugin_list& list, const options& o);

// "zorctl: msg" on standard error; returns exit_failure.
int failure(const std::string& msg);

// "error: ERR_... (0x...): meaning (what)" on standard error; returns exit_error_reply.
int error_reply(int32_t code, const std::string& what = std::string());

}  // namespace zorctl

#endif
