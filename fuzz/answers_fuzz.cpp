// zorctl's readers of what a peer answers, fed arbitrary bytes: reply headers, message
// bodies, parameter texts, and the interface description XML.
//
// Besides not crashing, what the readers give must survive a round trip: a value quoted
// for sending reads back unchanged, a description written back out from what was parsed
// parses to the same interfaces, and JSON output holds no raw control characters.
#include <zor/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "answer_parse.h"
#include "json.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const zorctl::interface_info& a, const zorctl::interface_info& b) {
    if (a.ifid != b.ifid || a.name != b.name || a.mcount != b.mcount) return false;
    if (a.stub.value_or(false) != b.stub.value_or(false)) return false;
    if (a.stub.value_or(false) && (a.loaded != b.loaded || a.plugin != b.plugin)) return false;
    if (a.methods.size() != b.methods.size()) return false;
    for (size_t i = 0; i < a.methods.size(); ++i) {
        const auto& x = a.methods[i];
        const auto& y = b.methods[i];
        if (x.id != y.id || x.name != y.name || x.desc != y.desc) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::string_view all(bytes, size);
    std::string err, text;

    // A reply header and its body, as the client receives them.
    if (size >= sizeof(zor::msg_hdr)) {
        zor::msg_hdr hdr;
        std::memcpy(&hdr, data, sizeof hdr);
        uint32_t serial = hdr.reply ^ (size & 1);
        zorctl::frame_check fc = zorctl::check_reply_header(hdr, serial);
        if (fc == zorctl::frame_check::ok) check(hdr.magic == MSG_MAGIC && hdr.reply == serial);
        size_t body = size - sizeof hdr;
        size_t n = hdr.size < body ? hdr.size : body;
        if (zorctl::body_text(bytes + sizeof hdr, n, text, err)) check(text.size() < n || n == 0);
    }

    // Parameter texts.
    std::vector<zorctl::text_pair> pairs;
    if (zorctl::parse_pairs(all, pairs, err)) {
        for (const auto& p : pairs) {
            check(zorctl::is_name(p.key));
            check(zorctl::find_pair(pairs, p.key) != nullptr);
        }
    }
    int32_t v = 0;
    zorctl::read_int_answer(all, "num", v, err);
    zorctl::parse_int32(all, v);
    zorctl::read_text_answer(all, "name", text, err);

    // A value quoted for sending reads back as it was.
    const std::string quoted = "name=" + zorctl::quote_value(all) + ";";
    check(zorctl::read_text_answer(quoted, "name", text, err));
    check(text == all);

    // JSON output of any bytes.
    const std::string json = zorctl::json_string(all);
    for (unsigned char c : json) check(c >= 0x20);

    // The interface description, and the same written back out.
    std::vector<zorctl::interface_info> ifs, again;
    if (zorctl::parse_description(all, ifs, err)) {
        const std::string xml = zorctl::description_xml(ifs, true);
        check(zorctl::parse_description(xml, again, err));
        check(ifs.size() == again.size());
        for (size_t i = 0; i < ifs.size(); ++i) check(same(ifs[i], again[i]));
        zorctl::indent_description(all, nullptr, text, err);
        if (!ifs.empty()) zorctl::indent_description(all, ifs[0].name.c_str(), text, err);
    }
    return 0;
}
