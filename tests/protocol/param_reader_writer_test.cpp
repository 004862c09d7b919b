// The public reader and writer of parameter texts: the pairs a text hands out and where and
// why reading stops, texts given with their size (NUL inside, no terminator behind), the
// one-key lookups, and the writer: what it writes, its bounds and failures, and that what it
// writes reads back unchanged through every reader of the library.
#include <gtest/gtest.h>
#include <zor/param_text.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/recording_channel.h"

using zor::param::pair;
using zor::param::reader;
using zor::param::writer;
using state = zor::param::reader::state;

namespace {

// The unquoted value of p.
std::string value_of(const pair& p) {
    std::string v(p.value_len + 1, '\0');
    const size_t n = p.copy_value(&v[0], v.size());
    EXPECT_LE(n, p.value_len);
    v.resize(n);
    return v;
}

// Every pair r hands out as "name=value" joined by '|', quoted values marked with '*'.
std::string render(reader& r) {
    std::string s;
    pair p;
    while (r.next(p)) {
        if (!s.empty()) s += "|";
        s += (p.quoted ? "*" : "") + std::string(p.name, p.name_len) + "=" + value_of(p);
    }
    return s;
}

const char* state_name(state s) {
    switch (s) {
        case state::reading:
            return "reading";
        case state::done:
            return "done";
        case state::missing_equals:
            return "missing_equals";
        case state::open_quote:
            return "open_quote";
        case state::missing_end:
            return "missing_end";
    }
    return "?";
}

}  // namespace

TEST(param_reader, pairs_state_and_stop) {
    const std::string long_name(100, 'n');
    struct row {
        std::string text;
        std::string pairs;  // as render() writes them
        state end;
        size_t stop;
    };
    const row rows[] = {
        // Well-formed.
        {";", "", state::done, 0},
        {"a=1;", "a=1", state::done, 3},
        {"a=1,b=\"x,y;z\";", "a=1|*b=x,y;z", state::done, 13},
        {"k=\"q\\\"x\\\\\";", "*k=q\"x\\", state::done, 10},
        {"a=;", "a=", state::done, 2},
        {"k=\"\";", "*k=", state::done, 4},
        {"k=  sp ace ;", "k=  sp ace ", state::done, 11},
        {"a=1,a=2;", "a=1|a=2", state::done, 7},
        {"a=1,;", "a=1", state::done, 4},
        {"a=1;b=2;", "a=1", state::done, 3},
        {"k=mid\"quote;", "k=mid\"quote", state::done, 11},
        {"k=back\\slash;", "k=back\\slash", state::done, 12},
        {"k=\xc3\xa9\xff;", "k=\xc3\xa9\xff", state::done, 5},
        {"_~9=1;", "_~9=1", state::done, 5},
        {long_name + "=v;", long_name + "=v", state::done, long_name.size() + 2},
        // Missing ';': the pairs read so far are still handed out.
        {"", "", state::missing_end, 0},
        {"a=1", "a=1", state::missing_end, 3},
        {"a=1,b=2", "a=1|b=2", state::missing_end, 7},
        {"k=\"x\"y;", "*k=x", state::missing_end, 5},
        {"a=1,,b=2;", "a=1", state::missing_end, 4},
        {"=1;", "", state::missing_end, 0},
        {" a=1;", "", state::missing_end, 0},
        {"\xc3\xa9=1;", "", state::missing_end, 0},
        // A name without '='.
        {"a", "", state::missing_equals, 1},
        {"a=1,b;", "a=1", state::missing_equals, 5},
        {"a b=1;", "", state::missing_equals, 1},
        {"a.b=1;", "", state::missing_equals, 1},
        // A quoted value never closed, also by a backslash at the very end.
        {"k=\"open;", "", state::open_quote, 8},
        {"a=1,k=\"end\\", "a=1", state::open_quote, 11},
        {"k=\"a\\\"", "", state::open_quote, 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("text: [" + r.text + "]");
        reader rd(r.text.c_str());
        EXPECT_EQ(render(rd), r.pairs);
        EXPECT_STREQ(state_name(rd.get_state()), state_name(r.end));
        EXPECT_EQ(rd.ok(), r.end == state::done);
        EXPECT_EQ(static_cast<size_t>(rd.stop() - r.text.c_str()), r.stop);
        // The same bytes given with their size read the same (none of them is a NUL).
        reader sized(r.text.data(), r.text.size());
        EXPECT_EQ(render(sized), r.pairs);
        EXPECT_STREQ(state_name(sized.get_state()), state_name(r.end));
        EXPECT_EQ(static_cast<size_t>(sized.stop() - r.text.data()), r.stop);
        // After the end, next stays false and leaves its pair alone.
        pair p;
        p.name_len = 77;
        EXPECT_FALSE(rd.next(p));
        EXPECT_EQ(p.name_len, 77u);
    }
}

TEST(param_reader, raw_values_are_views_into_the_text) {
    const char* text = "a=12,b=\"x\\\"y\",c=;";
    reader r(text);
    pair p;
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.name, text);
    EXPECT_EQ(std::string(p.value, p.value_len), "12");
    EXPECT_FALSE(p.quoted);
    ASSERT_TRUE(r.next(p));
    EXPECT_TRUE(p.is("b"));
    EXPECT_FALSE(p.is("bb"));
    EXPECT_FALSE(p.is(""));
    EXPECT_EQ(std::string(p.value, p.value_len), "\"x\\\"y\"");
    EXPECT_TRUE(p.quoted);
    EXPECT_EQ(value_of(p), "x\"y");
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.value, text + 16);
    EXPECT_EQ(p.value_len, 0u);
    EXPECT_FALSE(r.next(p));
    EXPECT_TRUE(r.ok());
}

TEST(param_reader, last_name_tells_where_a_fault_is) {
    struct row {
        const char* text;
        state end;
        const char* name;  // null: none read
    };
    const row rows[] = {
        {"a=1,bee;", state::missing_equals, "bee"},
        {"a=1,k=\"end", state::open_quote, "k"},
        {"a=1,b=2", state::missing_end, "b"},
        {"a=1,b=2;", state::done, "b"},
        {";", state::done, nullptr},
        {" x", state::missing_end, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        reader rd(r.text);
        render(rd);
        EXPECT_EQ(rd.get_state(), r.end);
        if (r.name == nullptr) {
            EXPECT_EQ(rd.last_name(), nullptr);
            EXPECT_EQ(rd.last_name_len(), 0u);
        } else {
            ASSERT_NE(rd.last_name(), nullptr);
            EXPECT_EQ(std::string(rd.last_name(), rd.last_name_len()), r.name);
        }
    }
}

TEST(param_reader, sized_texts_end_at_their_size) {
    struct row {
        std::string bytes;
        std::string pairs;
        state end;
        size_t stop;
    };
    // A NUL is a byte of the value for a sized text; a NUL-terminated text ends at it.
    const row rows[] = {
        {std::string("k=a\0b;", 6), std::string("k=a\0b", 5), state::done, 5},
        {std::string("k=\"a\0b\";", 8), std::string("*k=a\0b", 6), state::done, 7},
        {std::string("k=1,\0=2;", 8), "k=1", state::missing_end, 4},
        {std::string("k\0=1;", 5), "", state::missing_equals, 1},
        // No terminator behind the last byte: the reader must stop at the size.
        {"k=abc", "k=abc", state::missing_end, 5},
        {"k=\"abc", "", state::open_quote, 6},
        {"k=\"ab\\", "", state::open_quote, 6},
        {"abc", "", state::missing_equals, 3},
        {"a=1,", "a=1", state::missing_end, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("bytes: [" + r.bytes + "]");
        // Exactly the bytes on the heap, so that a read past them is a fault under ASan.
        const std::vector<char> heap(r.bytes.begin(), r.bytes.end());
        reader rd(heap.data(), heap.size());
        EXPECT_EQ(render(rd), r.pairs);
        EXPECT_STREQ(state_name(rd.get_state()), state_name(r.end));
        EXPECT_EQ(static_cast<size_t>(rd.stop() - heap.data()), r.stop);
    }
    // The same text with a NUL, read as NUL-terminated, ends at that NUL.
    const char bytes[] = "k=a\0b;";
    reader nul(bytes);
    EXPECT_EQ(render(nul), "k=a");
    EXPECT_EQ(nul.get_state(), state::missing_end);
    EXPECT_EQ(nul.stop(), bytes + 3);
    // A size shorter than the text cuts it.
    reader cut("a=1;", 2);
    EXPECT_EQ(render(cut), "a=");
    EXPECT_EQ(cut.get_state(), state::missing_end);
    reader none("a=1;", 0);
    EXPECT_EQ(render(none), "");
    EXPECT_EQ(none.get_state(), state::missing_end);
    // An empty view may come without memory at all (std::string_view{} has none).
    reader null_text(nullptr, 0);
    EXPECT_EQ(render(null_text), "");
    EXPECT_EQ(null_text.get_state(), state::missing_end);
}

TEST(param_reader, copy_value_bounds_and_terminates) {
    reader r("k=\"abc\\\"def\";");
    pair p;
    ASSERT_TRUE(r.next(p));
    struct row {
        size_t size;
        const char* copied;
    };
    const row rows[] = {{1, ""}, {2, "a"}, {7, "abc\"de"}, {8, "abc\"def"}, {64, "abc\"def"}};
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.size);
        char buf[64 + 8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(p.copy_value(buf, rw.size), 7u);  // always the whole value's length
        EXPECT_STREQ(buf, rw.copied);
        EXPECT_EQ(std::string(buf + rw.size, 8), std::string(8, '#'));
    }
    char untouched = '#';
    EXPECT_EQ(p.copy_value(&untouched, 0), 7u);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(p.copy_value(nullptr, 0), 7u);
}

TEST(param_reader, one_key_lookups) {
    struct row {
        const char* text;
        const char* key;
        int int_rc;
        int32_t int_value;      // -7 when untouched
        int str_rc;             // the value's length on success
        const char* str_value;  // "#" when untouched
    };
    const row rows[] = {
        {"a=2,b=3;", "b", 0, 3, 1, "3"},
        {"b=3,a=2;", "b", 0, 3, 1, "3"},
        {"a=1,a=-2;", "a", 0, -2, 2, "-2"},
        {"a=+2147483647;", "a", 0, INT32_MAX, 11, "+2147483647"},
        {"a=-2147483648;", "a", 0, INT32_MIN, 11, "-2147483648"},
        {"a=2;", "b", zor::ERR_NOT_FOUND, -7, zor::ERR_NOT_FOUND, "#"},
        {";", "a", zor::ERR_NOT_FOUND, -7, zor::ERR_NOT_FOUND, "#"},
        {"A=2;", "a", zor::ERR_NOT_FOUND, -7, zor::ERR_NOT_FOUND, "#"},
        // Malformed texts give nothing, also for a key seen before the fault.
        {"a=2,b=3", "a", zor::ERR_BAD_PARAM, -7, zor::ERR_BAD_PARAM, "#"},
        {"a=2,b;", "a", zor::ERR_BAD_PARAM, -7, zor::ERR_BAD_PARAM, "#"},
        {"", "a", zor::ERR_BAD_PARAM, -7, zor::ERR_BAD_PARAM, "#"},
        {"a=\"2;", "a", zor::ERR_BAD_PARAM, -7, zor::ERR_BAD_PARAM, "#"},
        // Values that are no 32-bit decimal integer.
        {"a=x;", "a", zor::ERR_BAD_PARAM, -7, 1, "x"},
        {"a=\"3\";", "a", zor::ERR_BAD_PARAM, -7, 1, "3"},
        {"a= 3;", "a", zor::ERR_BAD_PARAM, -7, 2, " 3"},
        {"a=3x;", "a", zor::ERR_BAD_PARAM, -7, 2, "3x"},
        {"a=;", "a", zor::ERR_BAD_PARAM, -7, 0, ""},
        {"a=-;", "a", zor::ERR_BAD_PARAM, -7, 1, "-"},
        {"a=2147483648;", "a", zor::ERR_BAD_PARAM, -7, 10, "2147483648"},
        {"a=-2147483649;", "a", zor::ERR_BAD_PARAM, -7, 11, "-2147483649"},
        {"a=99999999999999999999999;", "a", zor::ERR_BAD_PARAM, -7, 23, "99999999999999999999999"},
        // Text values.
        {"name=\"a,b;c\";", "name", zor::ERR_BAD_PARAM, -7, 5, "a,b;c"},
        {"name=\"q\\\"\\\\\";", "name", zor::ERR_BAD_PARAM, -7, 3, "q\"\\"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "] key " + r.key);
        int32_t v = -7;
        EXPECT_RESULT(zor::param::get_int(r.text, r.key, v), r.int_rc);
        EXPECT_EQ(v, r.int_value);
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        buf[1] = '\0';
        EXPECT_RESULT(zor::param::get_str(r.text, r.key, buf, sizeof buf), r.str_rc);
        EXPECT_STREQ(buf, r.str_value);
        pair p;
        const int rc = zor::param::find(r.text, r.key, p);
        EXPECT_RESULT(rc, r.str_rc < 0 ? r.str_rc : 0);
        if (rc == 0) {
            EXPECT_TRUE(p.is(r.key));
        } else {
            EXPECT_EQ(p.name, nullptr);  // untouched
        }
    }
    // A value longer than the buffer: its whole length, its start in the buffer.
    char small[4 + 4];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(zor::param::get_str("k=abcdef;", "k", small, 4), 6);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(std::string(small + 4, 4), "####");
}

TEST(param_reader, to_int32_is_strict) {
    struct row {
        const char* s;
        bool ok;
        int32_t value;
    };
    const row rows[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"+7", true, 7},
        {"007", true, 7},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"1 ", false, 0},
        {" 1", false, 0},
        {"0x10", false, 0},
        {"1,", false, 0},
        {"--1", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.s);
        int32_t v = 12345;
        EXPECT_EQ(zor::param::to_int32(r.s, std::strlen(r.s), v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : 12345);
    }
    // Only len bytes count: digits behind them are not read.
    int32_t v = 0;
    EXPECT_TRUE(zor::param::to_int32("12345", 2, v));
    EXPECT_EQ(v, 12);
}

TEST(param_writer, writes_pairs_and_quotes_what_needs_it) {
    char buf[256];
    writer w(buf, sizeof buf);
    w.add_int("sum", 5)
        .add_str("note", "a,b")
        .add_str("plain", "x y")
        .add_str("empty", "")
        .add_str("null", nullptr)
        .add_str("semi", "1;2")
        .add_str("lead", "\"q")
        .add_str("mid", "a\"b\\c")
        .add_int("min", INT64_MIN)
        .add_int("max", INT64_MAX)
        .add_int("zero", 0)
        .add_int("neg", -42);
    const std::string expected =
        "sum=5,note=\"a,b\",plain=x y,empty=,null=,semi=\"1;2\",lead=\"\\\"q\",mid=a\"b\\c,"
        "min=-9223372036854775808,max=9223372036854775807,zero=0,neg=-42;";
    EXPECT_EQ(w.finish(), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(w.text()), expected);
    EXPECT_EQ(w.needed(), expected.size());

    char none[8];
    writer empty(none, sizeof none);
    EXPECT_EQ(empty.finish(), 1);
    EXPECT_STREQ(empty.text(), ";");
}

TEST(param_writer, round_trip_through_every_reader) {
    const char* values[] = {"",         "plain",       "a,b",          "x;y",       "\"lead",
                            "mid\"dle", "back\\slash", "\\\"",         "  blanks ", "end\\",
                            "\"",       ",;\"\\",      "\xc3\xa9\xff", "a=b",       "k=\"v\";"};
    // One text with all of them, then each read back by the pair reader, the one-key
    // lookup and the library's fixed-shape reader.
    char buf[1024];
    writer w(buf, sizeof buf);
    std::vector<std::string> keys;
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        keys.push_back("k" + std::to_string(i));
        w.add_str(keys.back().c_str(), values[i]);
    }
    const int n = w.finish();
    ASSERT_GT(n, 0);
    ASSERT_EQ(std::strlen(buf), static_cast<size_t>(n));

    reader r(buf);
    pair p;
    size_t i = 0;
    while (r.next(p)) {
        ASSERT_LT(i, keys.size());
        SCOPED_TRACE(values[i]);
        EXPECT_TRUE(p.is(keys[i].c_str()));
        EXPECT_EQ(value_of(p), values[i]);
        ++i;
    }
    EXPECT_TRUE(r.ok()) << buf;
    EXPECT_EQ(i, keys.size());
    EXPECT_EQ(r.stop(), buf + n - 1);

    for (size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(values[k]);
        char out[64];
        EXPECT_EQ(zor::param::get_str(buf, keys[k].c_str(), out, sizeof out),
                  static_cast<int>(std::strlen(values[k])));
        EXPECT_STREQ(out, values[k]);
        char sbuf[64];
        vodavu::static_str s(sbuf, sizeof sbuf);
        EXPECT_EQ(*zor::param::read_param_str(buf, keys[k].c_str(), s), ';');
        EXPECT_STREQ(s.c_str(), values[k]);
    }

    // Integers read back through get_int and the library's read_param_int.
    const int32_t ints[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1000000};
    for (int32_t v : ints) {
        SCOPED_TRACE(v);
        char ib[64];
        writer iw(ib, sizeof ib);
        ASSERT_GT(iw.add_int("x", 3).add_int("v", v).finish(), 0);
        int32_t back = 7;
        EXPECT_RESULT(zor::param::get_int(ib, "v", back), 0);
        EXPECT_EQ(back, v);
        int old = 7;
        EXPECT_EQ(*zor::param::read_param_int(ib, "v", old), ';');
        EXPECT_EQ(old, v);
    }
}

TEST(param_writer, bounds_and_failures) {
    // "a=1,b=\"x,y\";" is 12 characters: 13 bytes hold it, 12 do not.
    for (size_t size : {size_t{13}, size_t{12}, size_t{5}, size_t{1}}) {
        SCOPED_TRACE(size);
        char buf[13 + 8];
        std::memset(buf, '#', sizeof buf);
        writer w(buf, size);
        const int rc = w.add_int("a", 1).add_str("b", "x,y").finish();
        EXPECT_EQ(w.needed(), 12u);
        if (size == 13) {
            EXPECT_EQ(rc, 12);
            EXPECT_STREQ(w.text(), "a=1,b=\"x,y\";");
        } else {
            EXPECT_RESULT(rc, zor::ERR_FORMAT);
            EXPECT_EQ(std::strlen(buf), size - 1);  // what fit, terminated
        }
        EXPECT_EQ(std::string(buf + size, 8), std::string(8, '#'));
    }
    // Without a buffer the writer only counts.
    writer counter(nullptr, 0);
    EXPECT_RESULT(counter.add_str("k", "v,w").finish(), zor::ERR_FORMAT);
    EXPECT_EQ(counter.needed(), 8u);
    EXPECT_STREQ(counter.text(), "");

    // Keys that are no names fail the writer, and the first failure sticks.
    const char* bad_keys[] = {nullptr, "", "a b", "a=b", "k;", "\xc3\xa9"};
    for (const char* key : bad_keys) {
        SCOPED_TRACE(key != nullptr ? key : "(null)");
        char buf[64];
        writer w(buf, sizeof buf);
        w.add_int("ok", 1).add_str(key, "v").add_int("later", 2);
        EXPECT_RESULT(w.finish(), zor::ERR_BAD_PARAM);
        EXPECT_RESULT(w.finish(), zor::ERR_BAD_PARAM);
        EXPECT_EQ(std::string(buf).find("later"), std::string::npos);
    }
    // finish closes once; an add after it fails the writer.
    char buf[64];
    writer w(buf, sizeof buf);
    EXPECT_EQ(w.add_int("a", 1).finish(), 4);
    EXPECT_EQ(w.finish(), 4);
    EXPECT_STREQ(buf, "a=1;");
    w.add_int("b", 2);
    EXPECT_RESULT(w.finish(), zor::ERR_BAD_PARAM);
    EXPECT_STREQ(buf, "a=1;");
}

TEST(param_writer, quote_counts_and_keeps_every_byte) {
    const std::string values[] = {
        "", "plain", "a\"b\\c", std::string("nul\0in", 6), std::string("\0", 1), "\\"};
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        const size_t n = zor::param::quote(v.data(), v.size(), nullptr, 0);
        std::vector<char> q(n + 1, '#');
        EXPECT_EQ(zor::param::quote(v.data(), v.size(), q.data(), q.size()), n);
        EXPECT_EQ(q[n], '\0');
        // Read back as the value of a sized text: every byte as it was.
        const std::string text = "k=" + std::string(q.data(), n) + ";";
        reader r(text.data(), text.size());
        pair p;
        ASSERT_TRUE(r.next(p));
        EXPECT_EQ(value_of(p), v);
        EXPECT_FALSE(r.next(p));
        EXPECT_TRUE(r.ok());
    }
    char cut[4];
    EXPECT_EQ(zor::param::quote("abcdef", 6, cut, sizeof cut), 8u);
    EXPECT_STREQ(cut, "\"ab");
    EXPECT_TRUE(zor::param::needs_quotes("a,b"));
    EXPECT_TRUE(zor::param::needs_quotes("\"a"));
    EXPECT_TRUE(zor::param::needs_quotes(";"));
    EXPECT_FALSE(zor::param::needs_quotes("a\"b"));
    EXPECT_FALSE(zor::param::needs_quotes(""));
    EXPECT_FALSE(zor::param::needs_quotes(nullptr));
}

TEST(param_text_api, reads_and_writes_without_allocating) {
    const char* text = "x=\"skip,me;\",a=3,name=\"meta\",b=-4;";
    char out[64];
    char wbuf[128];
    int32_t a = 0;
    int32_t b = 0;
    const size_t before = zor_test::allocation_count();
    reader r(text);
    pair p;
    size_t pairs = 0;
    while (r.next(p)) ++pairs;
    const int rc_a = zor::param::get_int(text, "a", a);
    const int rc_b = zor::param::get_int(text, "b", b);
    const int rc_name = zor::param::get_str(text, "name", out, sizeof out);
    writer w(wbuf, sizeof wbuf);
    const int written = w.add_int("a", a).add_str("name", out).add_str("q", "x,y").finish();
    EXPECT_EQ(zor_test::allocation_count(), before);
    EXPECT_EQ(pairs, 4u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(rc_a, 0);
    EXPECT_EQ(rc_b, 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, -4);
    EXPECT_EQ(rc_name, 4);
    EXPECT_GT(written, 0);
    EXPECT_STREQ(wbuf, "a=3,name=meta,q=\"x,y\";");
}
