// The parameter-text reader and writer fed arbitrary bytes.
//
// Besides not crashing and not reading past the bytes: the pairs a sized reader hands out lie
// inside the text and are made of what the syntax allows; the pair reader and the library's
// fixed-shape reader agree on where a text stops and on the last value of a key; the one-key
// lookups agree with the pairs; and whatever the writer writes reads back unchanged.
#include <zor/param_text.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string unquoted(const zor::param::pair& p) {
    std::string v(p.value_len + 1, '\0');
    const size_t n = p.copy_value(&v[0], v.size());
    check(n <= p.value_len);
    v.resize(n);
    return v;
}

// The pairs of the size bytes at data, checked against the syntax as they come.
void read_sized(const char* data, size_t size) {
    zor::param::reader r(data, size);
    zor::param::pair p;
    while (r.next(p)) {
        check(p.name >= data && p.name_len > 0 && p.name + p.name_len < data + size);
        for (size_t i = 0; i < p.name_len; ++i) check(zor::param::is_name_char(p.name[i]));
        check(p.name[p.name_len] == '=' && p.value == p.name + p.name_len + 1);
        check(p.value + p.value_len <= data + size);
        if (p.quoted) check(p.value_len >= 2 && p.value[p.value_len - 1] == '"');
        unquoted(p);
    }
    check(r.stop() >= data && r.stop() <= data + size);
    if (r.ok()) check(r.stop() < data + size && *r.stop() == ';');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // Exactly the input's bytes on the heap: a read past them is a fault.
    // (An empty vector may hold no memory at all; the reader takes a null text as the
    // empty one, but the bounds checked below need a real position.)
    const std::vector<char> heap(bytes, bytes + size);
    const char* data = heap.empty() ? "" : heap.data();
    read_sized(data, size);

    // The same text NUL-terminated, as a method receives it.
    const std::string text(data, strnlen(data, size));
    const char* t = text.c_str();
    zor::param::reader r(t);
    zor::param::pair p;
    std::vector<zor::param::pair> pairs;
    while (r.next(p)) pairs.push_back(p);

    // The fixed-shape reader stops where the pair reader does and keeps the last value.
    const std::string key = pairs.empty() ? "k" : std::string(pairs[0].name, pairs[0].name_len);
    char buf[64];
    vodavu::static_str s(buf, sizeof buf);
    check(zor::param::read_param_str(t, key.c_str(), s) == r.stop());
    std::string last;
    for (const auto& q : pairs) {
        if (q.is(key.c_str())) last = unquoted(q);
    }
    if (r.ok() && !pairs.empty()) check(last.compare(0, sizeof buf - 1, s.c_str()) == 0);

    // The one-key lookups agree with the pairs.
    zor::param::pair found;
    const int rc = zor::param::find(t, key.c_str(), found);
    if (!r.ok()) {
        check(rc == zor::ERR_BAD_PARAM);
    } else if (pairs.empty()) {
        check(rc == zor::ERR_NOT_FOUND);
    } else {
        check(rc == 0 && unquoted(found) == last);
        int32_t v = 0;
        const bool is_int = found.get_int(v);
        int32_t w = 0;
        check((zor::param::get_int(t, key.c_str(), w) == 0) == is_int);
        if (is_int) check(v == w);
    }

    // Whatever the writer writes reads back: the text as a value, twice, under two keys.
    std::vector<char> out(4 * text.size() + 64);  // both values quoted, every byte escaped
    zor::param::writer wr(out.data(), out.size());
    const int n =
        wr.add_str("v", t).add_int("n", static_cast<int64_t>(size) - 7).add_str("w", t).finish();
    check(n > 0 && static_cast<size_t>(n) == std::strlen(out.data()));
    std::vector<char> back(text.size() + 1);
    check(zor::param::get_str(out.data(), "v", back.data(), back.size()) ==
          static_cast<int>(text.size()));
    check(text == back.data());
    check(zor::param::get_str(out.data(), "w", back.data(), back.size()) ==
          static_cast<int>(text.size()));
    check(text == back.data());
    int32_t num = 0;
    check(zor::param::get_int(out.data(), "n", num) == 0 && num == static_cast<int64_t>(size) - 7);

    // Quoting keeps every byte, NUL included, for a sized reader.
    const size_t qn = zor::param::quote(data, size, nullptr, 0);
    std::string quoted = "k=" + std::string(qn + 1, '\0');
    zor::param::quote(data, size, &quoted[2], qn + 1);
    quoted.resize(2 + qn);
    quoted += ';';
    zor::param::reader qr(quoted.data(), quoted.size());
    check(qr.next(p) && unquoted(p) == std::string(data, size));
    check(!qr.next(p) && qr.ok());
    return 0;
}
