// A small JSON writer for zorctl's --json output: stable keys, strings escaped so that
// any bytes a peer sends (quotes, control characters, bytes that are not UTF-8) come out
// as valid JSON.
#ifndef ZORCTL_JSON_H
#define ZORCTL_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

namespace zorctl {

// s as a JSON string literal, quotes included. '"' and '\' are escaped, control
// characters and DEL become \u00XX (\n, \t and the like their short forms), well-formed
// UTF-8 is kept, and every byte that is not part of a well-formed UTF-8 sequence becomes
// \ufffd.
std::string json_string(std::string_view s);

// Builds one JSON value, members and elements separated as they are added.
class json_writer {
   public:
    json_writer& begin_object();
    json_writer& end_object();
    json_writer& begin_array();
    json_writer& end_array();
    json_writer& key(std::string_view k);  // inside an object, before the member's value
    json_writer& value(std::string_view s);
    json_writer& value(const char* s);  // null gives JSON null
    json_writer& value(int64_t v);
    json_writer& value(int v) { return value(static_cast<int64_t>(v)); }
    json_writer& value(bool v);
    json_writer& null();

    const std::string& str() const { return m_out; }

   private:
    void separate();
    std::string m_out;
    bool m_need_comma = false;
};

}  // namespace zorctl

#endif
