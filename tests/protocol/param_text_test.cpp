// The parameter text readers: stop positions, outputs, key order, the last occurrence,
// the name copier's bound, and that nothing reads past the terminating NUL.
#include <gtest/gtest.h>
#include <zor/param_text.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/alloc_counter.h"

using zor::param::copy_name;
using zor::param::read_int;
using zor::param::read_param_int;
using zor::param::read_param_int_int;
using zor::param::read_param_int_str;
using zor::param::read_param_str;
using zor::param::skip_name;

namespace {

// A 64-byte name buffer preset to the empty text, as the meta methods use it.
struct text_out {
    // The braces zero the array, and buf is declared before str, so the text is already empty when
    // str is built over it. A row whose key is absent can then expect "".
    char buf[64] = {};
    vodavu::static_str str{buf, sizeof buf};
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

}  // namespace

// The output starts at -1 and is written only when "ifid=" is met, so "ifid;" keeps -1 while
// "ifid=;" gives 0: an equals sign without digits still stores a zero. The walk stops at the first
// character that continues neither a name, a value nor a comma-separated list.
TEST(param_text, read_param_int_ifid_table) {
    struct row {
        const char* text;
        size_t stop;  // offset of the stop position
        // Says the same as the offset in another form, so a miscounted offset in the table shows
        // up as a disagreement between the two.
        char stop_char;
        int ifid;
    };
    // Traced example: in "ifid=1,ifid=2;" the first pair stores 1, the comma leads on to the
    // second pair, which overwrites it with 2, and the walk ends on the ';' at offset 13. In
    // "ifid=3x;" the 3 is stored before the 'x' stops the walk, so a stop on an unexpected
    // character does not undo a value already read.
    const row rows[] = {
        {"", 0, '\0', -1},
        {";", 0, ';', -1},
        {"ifid=3;", 6, ';', 3},
        {"ifid=3", 6, '\0', 3},
        {"ifid=3;rest", 6, ';', 3},
        {"ifid;", 4, ';', -1},
        {"ifid=;", 5, ';', 0},
        {"ifid=3,;", 7, ';', 3},
        {"ifid=1,ifid=2;", 13, ';', 2},
        {"x=5,ifid=2;", 10, ';', 2},
        {"ifid=3x;", 6, 'x', 3},
        {"ifid = 3;", 4, ' ', -1},
        {" ifid=3;", 0, ' ', -1},
        {"ifid= 7;", 7, ';', 7},
        {"ifid=-1;", 7, ';', -1},
        {"ifid=+7;", 7, ';', 7},
        {"ifid=99999999999;", 16, ';', INT_MAX},
        {"ifid=-99999999999;", 17, ';', INT_MIN},
        {"ifid=2147483647;", 15, ';', INT_MAX},
        {"ifid=2147483648;", 15, ';', INT_MAX},
        {"ifid=-2147483648;", 16, ';', INT_MIN},
        {"ifid=-2147483649;", 16, ';', INT_MIN},
        {"ifid=000000000000000000000012;", 29, ';', 12},
        {"ifid=\t\n 12;", 10, ';', 12},
        // Without digits nothing is consumed: reading goes on right after '='.
        {"ifid=- 3;", 5, '-', 0},
        {"ifid=+;", 5, '+', 0},
        {"ifid=0x10;", 6, 'x', 0},
        // Keys are compared exactly.
        {"IFID=3;", 6, ';', -1},
        {"ifidx=3;", 7, ';', -1},
        {"ifi=3;", 5, ';', -1},
        {"if~d=1,ifid=5;", 13, ';', 5},
        {"_=1,ifid=5;", 10, ';', 5},
        // A value of another key is passed over whole, quoted or bare.
        {"x=\"a,b;c\",ifid=4;", 16, ';', 4},
        {"x=\"a\\\"b\",ifid=4;", 15, ';', 4},
        {"x=abc def,ifid=4;", 16, ';', 4},
        // An empty name after ',' stops the walk, wherever it is.
        {"ifid=3,,ifid=4;", 7, ',', 3},
        {"=3;", 0, '=', -1},
        // Bytes above 0x7F end a name like any other non-name character.
        {"\xc3\xa9=1;", 0, '\xc3', -1},
        {"ifid\xc3=1;", 4, '\xc3', -1},
        {"x\xff=1,ifid=2;", 1, '\xff', -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "]");
        int ifid = -1;
        const char* stop = read_param_int(r.text, "ifid", ifid);
        // A stop position before the start of the text would turn into a huge unsigned number here
        // and fail as well.
        EXPECT_EQ(static_cast<size_t>(stop - r.text), r.stop);
        EXPECT_EQ(*stop, r.stop_char);
        EXPECT_EQ(ifid, r.ifid);
    }
}

// Leading white space and one sign count as consumed only if a digit follows: " \t-17," consumes 5
// characters (two blanks, the sign, two digits), while " +" and "+-5" consume none. Too many
// digits are still consumed to the end, with the value held at the limit. 4294967296 is 2 to the
// 32nd, so a reader that merely dropped the high bits would give 0 instead of INT_MAX.
TEST(param_text, read_int_follows_strtol_base_10) {
    struct row {
        const char* text;
        size_t consumed;
        int value;
    };
    const row rows[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"  ", 0, 0},
        {"-", 0, 0},
        {" +", 0, 0},
        {"+-5", 0, 0},
        {"42", 2, 42},
        {"42abc", 2, 42},
        {" \t-17,", 5, -17},
        {"+0", 2, 0},
        {"-0;", 2, 0},
        {"007", 3, 7},
        {"4294967296", 10, INT_MAX},
        {"-4294967296", 11, INT_MIN},
        {"99999999999999999999999999999", 29, INT_MAX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "]");
        // A preset that no row expects, so the rows without digits prove that read_int stores 0
        // rather than leaving the output alone.
        int value = 12345;
        const char* stop = read_int(r.text, value);
        EXPECT_EQ(static_cast<size_t>(stop - r.text), r.consumed);
        EXPECT_EQ(value, r.value);
    }
}

// The length is the distance moved, and 0 is a valid answer for an empty text or one that starts
// with another character. In "aZ09_~.x" the walk takes six characters and rests on the dot.
TEST(param_text, skip_name_takes_letters_digits_underscore_tilde) {
    struct row {
        const char* text;
        size_t length;
    };
    const row rows[] = {
        {"", 0},     {"abc", 3},    {"aZ09_~.x", 6}, {".abc", 0},           {"ab-c", 2},
        {"ab c", 2}, {"ab\x80", 2}, {"ab=1", 2},     {"ABCdef~~__99;", 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "]");
        EXPECT_EQ(static_cast<size_t>(skip_name(r.text) - r.text), r.length);
    }
}

// The bound counts the terminating NUL, so a 64-byte buffer takes at most 63 characters. The
// returned position is where copying stopped, not where the name ends: for 70 letters it is 63,
// with seven letters of the name still ahead.
TEST(param_text, copy_name_bounds_and_terminates) {
    struct row {
        std::string text;
        size_t stop;
        std::string copied;
    };
    // 63 characters are the longest name that fits whole, 64 the shortest that is cut.
    const std::string n63 = repeat('a', 63);
    const std::string n64 = repeat('b', 64);
    const std::string n70 = repeat('c', 70);
    const row rows[] = {
        {"abc.def", 3, "abc"},
        {".def", 0, ""},
        {"", 0, ""},
        {n63 + ".x", 63, n63},
        {n63, 63, n63},
        {n64 + ".x", 63, repeat('b', 63)},
        {n70 + ":", 63, repeat('c', 63)},
        {"ab\xc3\xa9", 2, "ab"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("text: [" + r.text + "]");
        // Guard bytes after the 64-byte buffer catch a write past its end.
        char buf[64 + 8];
        // With no zero byte in the buffer beforehand, the terminator that ends the string compared
        // below has to come from copy_name.
        std::memset(buf, '#', sizeof buf);
        // The size passed is 64 and not sizeof buf, which is 72, so the last eight bytes lie
        // outside what copy_name may touch.
        const char* stop = copy_name(r.text.c_str(), buf, 64);
        EXPECT_EQ(static_cast<size_t>(stop - r.text.c_str()), r.stop);
        EXPECT_EQ(std::string(buf), r.copied);
        EXPECT_EQ(std::string(buf + 64, 8), repeat('#', 8));
    }
}

TEST(param_text, copy_name_small_buffers) {
    char buf[4];
    std::memset(buf, '#', sizeof buf);
    const char* text = "abc";
    // Size 1 holds only the terminator; size 0 writes nothing at all.
    EXPECT_EQ(copy_name(text, buf, 1), text);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
    // The call with size 1 put a NUL into buf[0]; the refill is needed to see that size 0 leaves
    // that byte alone.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(copy_name(text, buf, 0), text);
    EXPECT_EQ(buf[0], '#');
    // Size 3 leaves room for two characters and the NUL, so the stop is on the 'c'.
    EXPECT_EQ(copy_name(text, buf, 3), text + 2);
    EXPECT_STREQ(buf, "ab");
}

TEST(param_text, read_param_str_values) {
    struct row {
        const char* text;
        char stop_char;
        const char* value;
    };
    const row rows[] = {
        {"name=meta;", ';', "meta"},
        {"name=\"meta\";", ';', "meta"},
        {"name=\"a,b;c\";", ';', "a,b;c"},
        {"name=\"q\\\"x\\\\\";", ';', "q\"x\\"},
        {"name=;", ';', ""},
        {"name=a,name=b;", ';', "b"},
        {"x=\"name=zz\",name=k;", ';', "k"},
        {"other=1;", ';', ""},
        {";", ';', ""},
        {"name=meta", '\0', "meta"},
        {"name=\"meta", '\0', "meta"},
        {"Name=meta;", ';', ""},
        {"name=me ta;", ';', "me ta"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "]");
        // Made anew for each row, so a value left by an earlier row cannot pass for this one's.
        text_out name;
        const char* stop = read_param_str(r.text, "name", name.str);
        EXPECT_EQ(*stop, r.stop_char);
        EXPECT_STREQ(name.str.c_str(), r.value);
    }
}

TEST(param_text, read_param_str_long_value_stays_in_its_buffer) {
    const std::string text = "name=" + repeat('v', 200) + ",x=1;";
    char buf[64 + 8];
    std::memset(buf, '#', sizeof buf);
    // The first fill covers all 72 bytes and this one clears the first 64, which leaves '#' in the
    // guard bytes alone.
    std::memset(buf, 0, 64);
    vodavu::static_str value(buf, 64);
    const char* stop = read_param_str(text.c_str(), "name", value);
    // The whole value is passed over, whatever part of it fits.
    EXPECT_EQ(*stop, ';');
    EXPECT_LT(std::strlen(buf), 64u);
    // How much of the value is kept is left open; whatever is there must be an unbroken run from
    // the value's letters.
    EXPECT_EQ(std::string(buf), repeat('v', std::strlen(buf)));
    EXPECT_EQ(std::string(buf + 64, 8), repeat('#', 8));
}

// Both keys are served in a single walk, so their order does not matter and a repeated key
// overwrites its own output. An early stop cuts off later keys too: "ifid=x,name=msgs;" stores 0,
// stops on the 'x' and leaves the name empty.
TEST(param_text, read_param_int_str_order_and_last_occurrence) {
    struct row {
        const char* text;
        char stop_char;
        int ifid;
        const char* name;
    };
    const row rows[] = {
        {"ifid=1,name=msgs;", ';', 1, "msgs"},
        {"name=msgs,ifid=1;", ';', 1, "msgs"},
        {"ifid=1,name=a,ifid=2,name=b;", ';', 2, "b"},
        {"name=a;", ';', -1, "a"},
        {"ifid=7;", ';', 7, ""},
        {"ifid=1,name=msgs", '\0', 1, "msgs"},
        {"ifid=x,name=msgs;", 'x', 0, ""},
        {"z=9,name=\"q;\",ifid=3;", ';', 3, "q;"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "]");
        int ifid = -1;
        text_out name;
        const char* stop = read_param_int_str(r.text, "ifid", ifid, "name", name.str);
        EXPECT_EQ(*stop, r.stop_char);
        EXPECT_EQ(ifid, r.ifid);
        EXPECT_STREQ(name.str.c_str(), r.name);
    }
}

TEST(param_text, first_key_wins_over_second_of_same_name) {
    // A name equal to the first key is not tested against the second.
    int first = -1;
    text_out second;
    EXPECT_EQ(*read_param_int_str("k=5;", "k", first, "k", second.str), ';');
    EXPECT_EQ(first, 5);
    EXPECT_STREQ(second.str.c_str(), "");

    // With two integer outputs, the repeated key overwrites the first output (5, then 6) and does
    // not spill over into the second.
    int a = -1;
    int b = -1;
    EXPECT_EQ(*read_param_int_int("k=5,k=6;", "k", a, "k", b), ';');
    EXPECT_EQ(a, 6);
    EXPECT_EQ(b, -1);
}

// Each output keeps its preset -1 when its key is absent. In "ifid=1,funid=2 ;" the blank stops
// the walk, but by then both numbers are stored.
TEST(param_text, read_param_int_int_pairs) {
    struct row {
        const char* text;
        char stop_char;
        int ifid;
        int funid;
    };
    const row rows[] = {
        {"ifid=3,funid=2;", ';', 3, 2},
        {"funid=2,ifid=3;", ';', 3, 2},
        {"ifid=1;", ';', 1, -1},
        {"funid=9;", ';', -1, 9},
        {"ifid=1,funid=2,funid=4;", ';', 1, 4},
        {"ifid=1,funid=2", '\0', 1, 2},
        {"ifid=1,funid=2 ;", ' ', 1, 2},
        {"ifid=1,junk=\"x\",funid=2;", ';', 1, 2},
        {"", '\0', -1, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("text: [") + r.text + "]");
        int ifid = -1;
        int funid = -1;
        const char* stop = read_param_int_int(r.text, "ifid", ifid, "funid", funid);
        EXPECT_EQ(*stop, r.stop_char);
        EXPECT_EQ(ifid, r.ifid);
        EXPECT_EQ(funid, r.funid);
    }
}

TEST(param_text, readers_stop_at_the_terminating_nul) {
    // Each buffer holds a well-formed continuation behind its NUL; a reader that went past
    // the NUL would find it and report ';' or change an output.
    struct row {
        const char* bytes;
        // Offset of the first NUL, which is also the furthest position a reader may return.
        size_t nul_at;
    };
    const row rows[] = {
        {"ifid=12\0;ifid=9;", 7},
        {"x=\"ab\0\",ifid=9;", 5},
        {"x=\"ab\\\0\",ifid=9;", 6},
        {"ifid=1,\0ifid=9;", 7},
        {"ifid\0=9;", 4},
        {"ifid=\0"
         "9;",
         5},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.nul_at);
        int ifid = -1;
        const char* stop = read_param_int(r.bytes, "ifid", ifid);
        EXPECT_EQ(static_cast<size_t>(stop - r.bytes), r.nul_at);
        // The value before the NUL differs from row to row (12, 1, 0 or none), but a 9 stands only
        // behind it.
        EXPECT_NE(ifid, 9);

        text_out name;
        stop = read_param_str(r.bytes, "x", name.str);
        // An upper bound is enough for this key: the table gives exact stops for the "ifid"
        // reader, and the point here is not to pass the NUL.
        EXPECT_LE(static_cast<size_t>(stop - r.bytes), r.nul_at);
    }
    char buf[64];
    // An array with bytes behind its inner NUL: a copier that ran on would take "cd" and stop at
    // the dot.
    const char name_bytes[] = "ab\0cd.";
    EXPECT_EQ(copy_name(name_bytes, buf, sizeof buf), name_bytes + 2);
    EXPECT_STREQ(buf, "ab");
}

TEST(param_text, readers_do_not_allocate) {
    // The quoted value holds both separators, so the count also covers passing over a foreign
    // quoted value, reading a quoted text and reading a negative number.
    const char* text = "x=\"skip,me;\",ifid=3,name=\"meta\",funid=-4;";
    int ifid = -1;
    int funid = -1;
    text_out name;
    char buf[64];
    // Taken after the outputs are set up, so that nothing but the five calls lies between the two
    // counts.
    const size_t before = zor_test::allocation_count();
    read_param_int(text, "ifid", ifid);
    read_param_str(text, "name", name.str);
    read_param_int_str(text, "ifid", ifid, "name", name.str);
    read_param_int_int(text, "ifid", ifid, "funid", funid);
    copy_name("meta.inum:", buf, sizeof buf);
    // Compared before the other checks, so nothing they might allocate can enter the count.
    EXPECT_EQ(zor_test::allocation_count(), before);
    EXPECT_EQ(ifid, 3);
    EXPECT_EQ(funid, -4);
    EXPECT_STREQ(name.str.c_str(), "meta");
}
