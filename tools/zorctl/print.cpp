// zorctl's output.
#include "print.h"

#include <cstdio>

#include "json.h"
#include "options.h"

namespace zorctl {

namespace {

// Writes one interface as an object whose keys up to "plugin" are there in any case; what is
// unknown or does not apply becomes null, so a reader need not test for missing keys.
void json_interface(json_writer& w, const interface_info& info, bool with_methods) {
    w.begin_object();
    w.key("ifid").value(info.ifid);
    w.key("name").value(info.name);
    w.key("mcount").value(info.mcount);
    w.key("callable").value(callable_methods(info));
    // Three states: true, false, or null when info.stub holds no value.
    w.key("stub");
    if (info.stub)
        w.value(*info.stub);
    else
        w.null();
    w.key("loaded");
    // value_or(false) treats an unknown stub like none: "loaded" and "plugin" carry a value only
    // for an interface known to be a stub.
    if (info.stub.value_or(false))
        w.value(info.loaded);
    else
        w.null();
    w.key("plugin");
    if (info.stub.value_or(false))
        w.value(info.plugin);
    else
        w.null();
    if (with_methods) {
        w.key("methods").begin_array();
        for (const method_info& m : info.methods) {
            w.begin_object();
            w.key("id").value(m.id);
            w.key("name").value(m.name);
            w.key("desc").value(m.desc);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

}  // namespace

std::string describe_code(int32_t code) {
    char buf[160];
    zor_result_describe(code, buf, sizeof buf);
    return buf;
}

// Replaces byte by byte, so the length stays the same: "a\tb" becomes "a?b". The cast matters
// where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise be negative, compare
// below 0x20 and be lost.
std::string printable(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Goes over the rows twice, first for the widest cell of each column, then to print. Widths count
// bytes. Rows may differ in length, as width grows with the longest one.
void print_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            if (r[i].size() > width[i]) width[i] = r[i].size();
        }
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // Fills up to the column's width plus two blanks: a cell of 4 bytes in a column of 6
            // gets 4 blanks. The last cell of a row gets none, so lines don't end in padding.
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

void print_json(const description& d, bool with_methods) {
    json_writer w;
    w.begin_object();
    w.key("source").value(d.from_msgs ? "msgs" : "queries");
    w.key("interfaces").begin_array();
    for (const interface_info& info : d.interfaces) json_interface(w, info, with_methods);
    w.end_array();
    w.end_object();
    std::printf("%s\n", w.str().c_str());
}

// An mcount of 4 gives 3; 0 and 1 both give 0, never a negative count.
int callable_methods(const interface_info& info) { return info.mcount > 1 ? info.mcount - 1 : 0; }

void print_plugins(const plugin_list& list, const options& o) {
    if (o.json) {
        json_writer w;
        w.begin_object();
        w.key("plugins").begin_array();
        for (const plugin_entry& p : list.plugins) {
            w.begin_object();
            w.key("name").value(p.name);
            w.key("version").value(p.version);
            w.key("loaded_by").value(p.loaded_by);
            w.key("interfaces").begin_array();
            for (const std::string& i : p.interfaces) w.value(i);
            w.end_array();
            w.key("path").value(p.path);
            w.key("desc").value(p.desc);
            w.end_object();
        }
        w.end_array();
        w.key("count").value(list.count);
        w.key("left_off").value(list.left_off);
        w.end_object();
        std::printf("%s\n", w.str().c_str());
        return;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"NAME", "VERSION", "LOADED", "INTERFACES", "PATH", "DESCRIPTION"});
    for (const plugin_entry& p : list.plugins) {
        // Only the two known words are translated; another value is shown as the host sent it,
        // with control characters replaced.
        std::string loaded = p.loaded_by == "start"  ? "at start"
                             : p.loaded_by == "stub" ? "by stub"
                                                     : printable(p.loaded_by);
        std::string interfaces;
        for (const std::string& i : p.interfaces)
            interfaces += (interfaces.empty() ? "" : ",") + printable(i);
        rows.push_back({printable(p.name), printable(p.version), loaded,
                        interfaces.empty() ? "-" : interfaces, printable(p.path),
                        printable(p.desc)});
    }
    print_table(rows);
    if (list.left_off > 0)
        std::printf("(%d more plugins did not fit in the host's answer)\n", list.left_off);
}

// Three forms, tested in this order: JSON, raw, plain text. In each of them the sign of hret alone
// decides the exit status: negative gives exit_error_reply, zero and above exit_ok.
int print_answer(const zor::reply& r, const options& o, bool raw, const std::string& detail) {
    const int32_t hret = r.hdr.hret;
    if (o.json) {
        json_writer w;
        w.begin_object();
        w.key("ok").value(hret >= 0);
        w.key("hret").value(hret);
        w.key("code").value(zor_result_name(hret));
        w.key("message").value(zor_result_text(hret));
        w.key("ifid").value(static_cast<int>(r.hdr.ifid));
        w.key("method").value(static_cast<int>(r.hdr.method));
        w.key("text").value(r.text);
        if (!detail.empty()) w.key("detail").value(detail);
        w.key("pairs");
        std::vector<text_pair> pairs;
        std::string err;
        // "pairs" is an object only when the text is not empty and parses as pairs; otherwise it
        // is null, while "text" still holds the answer as it came.
        if (!r.text.empty() && parse_pairs(r.text, pairs, err)) {
            // The last occurrence of a key wins, as the system's readers decide.
            w.begin_object();
            for (size_t i = 0; i < pairs.size(); ++i) {
                // Looks ahead for the same key, so that no key is written twice into the object.
                // For a=1, b=2, a=3 the first a is skipped and the object holds b=2 and a=3.
                bool later = false;
                for (size_t k = i + 1; k < pairs.size(); ++k) later |= pairs[k].key == pairs[i].key;
                if (!later) w.key(pairs[i].key).value(pairs[i].value);
            }
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
        std::printf("%s\n", w.str().c_str());
        return hret < 0 ? exit_error_reply : exit_ok;
    }
    if (raw) {
        // The strings made here are temporaries, which live until the end of the whole printf
        // statement; their c_str() pointers must not be kept beyond it.
        std::printf("hret: %s\n", hret == 0  ? "0"
                                  : hret > 0 ? std::to_string(hret).c_str()
                                             : describe_code(hret).c_str());
        std::printf("text: %s\n", r.text.c_str());
        // Goes to standard error, so that standard output holds just hret and text.
        if (!detail.empty()) std::fprintf(stderr, "zorctl: %s\n", detail.c_str());
        return hret < 0 ? exit_error_reply : exit_ok;
    }
    if (hret < 0) {
        // A reason the peer gave says what went wrong in this call; the code's text says
        // only what the code means in general, so the reason comes first.
        std::vector<text_pair> pairs;
        std::string err;
        // Points into pairs, so pairs must stay alive and unchanged until the message is built.
        const text_pair* reason = nullptr;
        if (!r.text.empty() && parse_pairs(r.text, pairs, err)) reason = find_pair(pairs, "reason");
        // The answer's text goes to standard output even for an error; the explanation goes to
        // standard error, so a script can separate them.
        if (!r.text.empty()) std::printf("%s\n", r.text.c_str());
        // Without a usable reason the code's own description is the whole message; the exit status
        // is the same on both paths.
        if (reason == nullptr || reason->value.empty()) return error_reply(hret, detail);
        // Two lines: "error: " with the peer's reason, then the description of the code, indented.
        // The reason is peer text, hence printable().
        std::string line = "error: " + printable(reason->value) + "\n  " + describe_code(hret);
        if (!detail.empty()) line += " (" + detail + ")";
        std::fprintf(stderr, "%s\n", line.c_str());
        return exit_error_reply;
    }
    std::printf("%s\n", r.text.c_str());
    return exit_ok;
}

int failure(const std::string& msg) {
    std::fprintf(stderr, "zorctl: %s\n", msg.c_str());
    return exit_failure;
}

int error_reply(int32_t code, const std::string& what) {
    std::string line = "error: " + describe_code(code);
    if (!what.empty()) line += " (" + what + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
    return exit_error_reply;
}

}  // namespace zorctl
