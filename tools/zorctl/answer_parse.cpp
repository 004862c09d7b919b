/*
 * Checks and decodes what a peer sends back, in two text forms: lists of key=value pairs, and XML
 * descriptions of interfaces and plugins. check_reply_header and body_text deal with the raw
 * reply, and the text can then go to the pair readers or to the XML functions. The pair readers
 * build on parse_pairs and find_pair, while the XML readers go through load, which also checks the
 * top element. Functions with an err parameter return false and put a message for people there;
 * the caller should not use the output after a failure, as some of them fill it step by step.
 */
#include "answer_parse.h"

#include <zor/param_text.h>

#include <cstring>
#include <pugixml.hpp>
#include <sstream>

namespace zorctl {

namespace {

// A byte for people: printable ASCII as itself in quotes, anything else in hex.
std::string describe_char(std::string_view text, size_t pos) {
    if (pos >= text.size()) return "the end of the text";
    // Without the cast a byte such as 0xe9 could be negative, and would print as 0xffffffe9.
    unsigned char c = static_cast<unsigned char>(text[pos]);
    char buf[48];
    if (c > 0x20 && c < 0x7f)
        std::snprintf(buf, sizeof buf, "'%c' at offset %zu", c, pos);
    else
        std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu", c, pos);
    return buf;
}

}  // namespace

bool is_name_char(char c) { return zor::param::is_name_char(c); }

bool is_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_name_char(c)) return false;
    return true;
}

// Pairs read before an error stay in out. Duplicate keys are all kept, in the order of the text.
bool parse_pairs(std::string_view text, std::vector<text_pair>& out, std::string& err) {
    out.clear();
    // The library's reader walks the pairs; this front adds what a person needs to hear
    // about an answer that went wrong. The text is taken with its size: a peer's bytes
    // need no terminator, and a NUL among them is a byte of a value.
    zor::param::reader r(text.data(), text.size());
    zor::param::pair p;
    while (r.next(p)) {
        text_pair pair;
        pair.key.assign(p.name, p.name_len);
        // copy_value gets one byte more than value_len to write into, and the second resize trims
        // the string to the length it returns.
        pair.value.resize(p.value_len + 1);
        pair.value.resize(p.copy_value(&pair.value[0], pair.value.size()));
        pair.quoted = p.quoted;
        out.push_back(std::move(pair));
    }
    // An empty view may have a null data pointer, so the offset is set to 0 without any pointer
    // arithmetic.
    const size_t stop = text.empty() ? 0 : static_cast<size_t>(r.stop() - text.data());
    const std::string key(r.last_name() != nullptr ? r.last_name() : "", r.last_name_len());
    switch (r.get_state()) {
        case zor::param::reader::state::done:
            return true;
        case zor::param::reader::state::missing_equals:
            err = "expected '=' after the key '" + key + "', found " + describe_char(text, stop);
            return false;
        case zor::param::reader::state::open_quote:
            err = "the quoted value of '" + key + "' is not closed";
            return false;
        case zor::param::reader::state::reading:
        case zor::param::reader::state::missing_end:
            // Both states share the message about a missing separator below; only done counts as
            // success.
            break;
    }
    err = "expected ',' or ';', found " + describe_char(text, stop);
    return false;
}

// Searches to the end, so the last of several equal keys wins. The result points into pairs and is
// valid only until that vector changes or is destroyed; null means the key is absent.
const text_pair* find_pair(const std::vector<text_pair>& pairs, std::string_view key) {
    const text_pair* found = nullptr;
    for (const text_pair& p : pairs)
        if (p.key == key) found = &p;
    return found;
}

bool parse_int32(std::string_view s, int32_t& out) {
    return zor::param::to_int32(s.data(), s.size(), out);
}

bool read_int_answer(std::string_view text, std::string_view key, int32_t& out, std::string& err) {
    std::vector<text_pair> pairs;
    if (!parse_pairs(text, pairs, err)) return false;
    const text_pair* p = find_pair(pairs, key);
    if (!p) {
        err = "the answer has no '" + std::string(key) + "'";
        return false;
    }
    // The quotes are part of the type here: key=5 is an integer, key="5" is refused although its
    // digits would parse.
    if (p->quoted || !parse_int32(p->value, out)) {
        err = "'" + std::string(key) + "' is not a 32-bit integer";
        return false;
    }
    return true;
}

// Tries the strict pair syntax first and falls back to the raw form only when that fails. If the
// text parses but lacks the key, the fallback is not tried.
bool read_text_answer(std::string_view text, std::string_view key, std::string& out,
                      std::string& err) {
    std::vector<text_pair> pairs;
    std::string parse_err;
    if (parse_pairs(text, pairs, parse_err)) {
        const text_pair* p = find_pair(pairs, key);
        if (!p) {
            err = "the answer has no '" + std::string(key) + "'";
            return false;
        }
        out = p->value;
        return true;
    }
    // key="...";, written without escapes: the bytes between the first and the last quote.
    const std::string head = std::string(key) + "=\"";
    // For the key v, the 8 bytes v="a"b"; have a 3-byte head and a 2-byte tail, which leaves the 3
    // bytes a"b. The size test keeps one quote from serving as both the opening and the closing
    // one, as in v="; where the length would wrap below zero.
    if (text.size() >= head.size() + 2 && text.substr(0, head.size()) == head &&
        text.substr(text.size() - 2) == "\";") {
        out.assign(text.substr(head.size(), text.size() - head.size() - 2));
        return true;
    }
    // Reports the strict parser's message, since it names the spot where the text went wrong.
    err = parse_err;
    return false;
}

std::string quote_value(std::string_view value) {
    // The first call has no buffer and only measures; the string gets one byte more than that, the
    // second call fills it, and resize cuts it to the returned length.
    std::string q(zor::param::quote(value.data(), value.size(), nullptr, 0) + 1, '\0');
    q.resize(zor::param::quote(value.data(), value.size(), &q[0], q.size()));
    return q;
}

// The magic is tested first, as the other fields mean nothing without it. The reply flag is tested
// before the command flag, so a header carrying both is judged by its serial.
frame_check check_reply_header(const zor::msg_hdr& hdr, uint32_t serial) {
    if (hdr.magic != MSG_MAGIC) return frame_check::bad_magic;
    if (hdr.flag & zor::FLAG_REPLY)
        return hdr.reply == serial ? frame_check::ok : frame_check::other_serial;
    if (hdr.flag & zor::FLAG_COMMAND) return frame_check::not_a_reply;
    return frame_check::bad_flag;
}

bool body_text(const char* body, size_t size, std::string& text, std::string& err) {
    text.clear();
    if (size == 0) return true;
    // The last byte must be NUL, but the text ends at the first one: the 5 bytes "ab\0c\0" yield
    // "ab". An empty body is valid and gives empty text.
    if (!body || body[size - 1] != '\0') {
        err = "the text is not terminated by a NUL";
        return false;
    }
    text.assign(body, strnlen(body, size));
    return true;
}

/* The interface description */

namespace {

// Leaves out untouched on failure, so a field keeps its default when its attribute is missing or
// not a number.
bool int_attr(const pugi::xml_node& node, const char* name, int& out, std::string& err) {
    pugi::xml_attribute a = node.attribute(name);
    int32_t v = 0;
    if (!a) {
        err = std::string("<") + node.name() + "> without the attribute '" + name + "'";
        return false;
    }
    if (!parse_int32(a.value(), v)) {
        err = std::string("<") + node.name() + "> has the non-numeric " + name + "=\"" + a.value() +
              "\"";
        return false;
    }
    out = v;
    return true;
}

// load_buffer copies the text, so doc does not depend on xml afterwards. Nodes taken from doc are
// valid only while the caller keeps it alive.
bool load(std::string_view xml, pugi::xml_document& doc, std::string& err,
          const char* top_name = "messages") {
    pugi::xml_parse_result r =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) {
        err = std::string("malformed XML: ") + r.description() + " at offset " +
              std::to_string(r.offset);
        return false;
    }
    pugi::xml_node top = doc.document_element();
    if (std::strcmp(top.name(), top_name) != 0) {
        err = std::string("expected the element <") + top_name + ">, found <" + top.name() + ">";
        return false;
    }
    return true;
}

std::string print_node(const pugi::xml_node& node) {
    std::ostringstream s;
    node.print(s, "  ", pugi::format_indent, pugi::encoding_utf8);
    return s.str();
}

}  // namespace

bool parse_description(std::string_view xml, std::vector<interface_info>& out, std::string& err) {
    out.clear();
    pugi::xml_document doc;
    if (!load(xml, doc, err)) return false;
    for (pugi::xml_node m : doc.document_element().children("msgif")) {
        interface_info info;
        // mcount is stored as the peer stated it and is not compared with the number of method
        // elements read below.
        if (!int_attr(m, "ifno", info.ifid, err) || !int_attr(m, "mcount", info.mcount, err))
            return false;
        info.name = m.attribute("name").value();
        pugi::xml_attribute loaded = m.attribute("loaded");
        // The mere presence of the loaded attribute marks a stub, whatever its value: loaded="0"
        // is a stub that is not loaded, while no attribute means no stub.
        info.stub = static_cast<bool>(loaded);
        if (loaded) {
            std::string v = loaded.value();
            if (v != "0" && v != "1") {
                err = "interface " + info.name + " has loaded=\"" + v + "\" (expected 0 or 1)";
                return false;
            }
            info.loaded = v == "1";
            info.plugin = m.attribute("plugin").value();
        }
        for (pugi::xml_node f : m.children("method")) {
            method_info mi;
            if (!int_attr(f, "idx", mi.id, err)) return false;
            mi.name = f.attribute("name").value();
            mi.desc = f.attribute("desc").value();
            info.methods.push_back(std::move(mi));
        }
        out.push_back(std::move(info));
    }
    return true;
}

bool indent_description(std::string_view xml, const char* name, std::string& out,
                        std::string& err) {
    pugi::xml_document doc;
    if (!load(xml, doc, err)) return false;
    pugi::xml_node top = doc.document_element();
    // A null name selects the whole document; otherwise the first interface with exactly that name
    // is printed.
    if (!name) {
        out = print_node(top);
        return true;
    }
    for (pugi::xml_node m : top.children("msgif")) {
        if (std::strcmp(m.attribute("name").value(), name) == 0) {
            out = print_node(m);
            return true;
        }
    }
    err = std::string("no interface named '") + name + "'";
    return false;
}

// With whole set, the result has the <messages> element that parse_description requires. Without
// it the <msgif> elements stand side by side at the top level, a fragment that load would refuse.
std::string description_xml(const std::vector<interface_info>& interfaces, bool whole) {
    pugi::xml_document doc;
    pugi::xml_node parent = whole ? doc.append_child("messages") : doc.root();
    for (const interface_info& info : interfaces) {
        pugi::xml_node m = parent.append_child("msgif");
        m.append_attribute("ifno") = info.ifid;
        m.append_attribute("name") = info.name.c_str();
        m.append_attribute("mcount") = info.mcount;
        for (const method_info& mi : info.methods) {
            pugi::xml_node f = m.append_child("method");
            f.append_attribute("idx") = mi.id;
            f.append_attribute("name") = mi.name.c_str();
            f.append_attribute("desc") = mi.desc.c_str();
        }
        // An unset stub is treated like false, and both attributes are left out, so that reading
        // the text back does not turn the interface into a stub.
        if (info.stub.value_or(false)) {
            m.append_attribute("loaded") = info.loaded ? "1" : "0";
            m.append_attribute("plugin") = info.plugin.c_str();
        }
    }
    std::ostringstream s;
    doc.save(s, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return s.str();
}

bool parse_plugin_list(std::string_view xml, plugin_list& out, std::string& err) {
    out = plugin_list{};
    pugi::xml_document doc;
    if (!load(xml, doc, err, "plugins")) return false;
    pugi::xml_node top = doc.document_element();
    if (!int_attr(top, "count", out.count, err)) return false;
    // more is optional: when absent, left_off keeps its default, but when present it has to be a
    // valid integer.
    if (top.attribute("more") && !int_attr(top, "more", out.left_off, err)) return false;
    if (out.count < 0 || out.left_off < 0) {
        err = "<plugins> has a negative count";
        return false;
    }
    for (pugi::xml_node p : top.children("plugin")) {
        plugin_entry e;
        e.name = p.attribute("name").value();
        if (e.name.empty()) {
            err = "<plugin> without the attribute 'name'";
            return false;
        }
        e.version = p.attribute("ver").value();
        e.loaded_by = p.attribute("loaded_by").value();
        std::istringstream names(p.attribute("interfaces").value());
        // Splitting on whitespace means that extra blanks produce no empty names, and a missing
        // attribute gives an empty list.
        for (std::string n; names >> n;) e.interfaces.push_back(n);
        // A missing child element yields an empty string, so path and desc are optional, unlike
        // the name.
        e.path = p.child("path").text().get();
        e.desc = p.child("desc").text().get();
        out.plugins.push_back(std::move(e));
    }
    return true;
}

}  // namespace zorctl
