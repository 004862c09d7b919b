// Strings: share_str, static_str, the bounded copy and compare, and the value syntax.
#include <gtest/gtest.h>
#include <zor/base.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"

using vodavu::share_str;
using vodavu::static_str;
namespace str = vodavu::str;

namespace {

// Calls operator new directly, because a compiler may drop an unused new expression but not such a
// call. If the counter is not in force both readings are equal, and the tests skip their heap
// expectations.
bool counter_active() {
    std::size_t before = zor_test::allocation_count();
    ::operator delete(::operator new(1));
    return zor_test::allocation_count() != before;
}

}  // namespace

/* share_str */

TEST(share_str, empty_and_null_texts_are_the_empty_string_without_heap) {
    // Must run before the reading below is taken, as the probe allocates and would raise the count
    // itself.
    bool counting = counter_active();
    std::size_t before = zor_test::allocation_count();
    share_str a;
    share_str b(nullptr);
    share_str c("");
    // A length given with a null text is ignored, so no byte is read through the null pointer.
    share_str d(nullptr, 5);
    share_str e("abc", 0);
    for (const share_str* s : {&a, &b, &c, &d, &e}) {
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_STREQ(s->c_str(), "");
        EXPECT_EQ(s->length(), 0u);
        EXPECT_TRUE(s->empty());
    }
    if (counting) {
        EXPECT_EQ(zor_test::allocation_count(), before);
    }
}

TEST(share_str, copies_the_text_and_copies_share_one_block) {
    char source[] = "interface";
    share_str s(source);
    source[0] = 'X';  // the string holds its own copy
    EXPECT_STREQ(s.c_str(), "interface");
    EXPECT_EQ(s.length(), 9u);

    bool counting = counter_active();
    // Taken after s has its block, so from here on neither copying nor assigning may allocate.
    std::size_t before = zor_test::allocation_count();
    share_str copy(s);
    share_str assigned;
    assigned = s;
    // Equal pointers, not just equal texts, show that the block is shared.
    EXPECT_EQ(copy.c_str(), s.c_str());
    EXPECT_EQ(assigned.c_str(), s.c_str());
    if (counting) {
        EXPECT_EQ(zor_test::allocation_count(), before);
    }

    share_str& alias = assigned;
    // Taking the new text and releasing the old must cancel out. s, copy and assigned share one
    // block here, and an uneven count would free it under the others or never free it.
    assigned = alias;  // self-assignment keeps the text
    EXPECT_STREQ(assigned.c_str(), "interface");

    share_str other("other");
    copy = other;  // s keeps its text when one sharer moves on
    EXPECT_STREQ(copy.c_str(), "other");
    EXPECT_STREQ(s.c_str(), "interface");
}

TEST(share_str, moves_leave_the_source_empty) {
    share_str s("moved");
    // Kept to show that both moves hand on the same block without copying the text.
    const char* text = s.c_str();
    share_str m(std::move(s));
    EXPECT_EQ(m.c_str(), text);
    EXPECT_STREQ(s.c_str(), "");  // NOLINT(bugprone-use-after-move): the state is defined
    share_str n;
    n = std::move(m);
    EXPECT_EQ(n.c_str(), text);
    EXPECT_STREQ(m.c_str(), "");  // NOLINT(bugprone-use-after-move)
}

TEST(share_str, counted_length_form_stops_at_the_length_and_at_a_nul) {
    struct row {
        const char* text;
        size_t len;
        const char* expect;
    };
    // In the first row the source has no NUL at the cut, so the string must add its own after
    // "abc". In the last, five characters are offered but the NUL at index 2 ends the text, and
    // the length is 2, not 5.
    const row rows[] = {{"abcdef", 3, "abc"}, {"abc", 3, "abc"}, {"ab\0cd", 5, "ab"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.expect);
        share_str s(r.text, r.len);
        EXPECT_STREQ(s.c_str(), r.expect);
        EXPECT_EQ(s.length(), std::strlen(r.expect));
    }
}

// Copies made and dropped on several threads at once: the count must stay exact (the
// sanitizer build sees a lost or doubled release).
TEST(share_str, copies_on_many_threads_keep_the_count) {
    share_str shared("shared between threads");
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&shared] {
            // Each round takes two references (a, then b) and the move passes a's on to c, so b
            // and c release two and the net change is zero. Eight threads make 320000 increments
            // and as many decrements on one count.
            for (int i = 0; i < 20000; ++i) {
                share_str a(shared);
                share_str b;
                b = a;
                share_str c(std::move(a));
            }
        });
    }
    // The workers hold shared by reference, so they have to finish before it is read for the last
    // time and destroyed.
    for (std::thread& w : workers) w.join();
    EXPECT_STREQ(shared.c_str(), "shared between threads");
}

/* static_str */

TEST(static_str, sixty_four_byte_buffer_keeps_at_most_sixty_three_characters) {
    char buf[64];
    // Filled with non-zero bytes so that the empty string below can only come from the constructor
    // writing a NUL.
    std::memset(buf, 'z', sizeof buf);
    static_str s(buf, sizeof buf);
    EXPECT_STREQ(s.c_str(), "");  // terminated at once
    // Fills indexes 0 to 62, which leaves buf[63] for the NUL; the next character is refused and
    // changes nothing.
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(s.push_back('a')) << i;
    EXPECT_FALSE(s.push_back('b'));
    EXPECT_EQ(s.length(), 63u);
    EXPECT_EQ(buf[63], '\0');
    EXPECT_EQ(std::string(s.c_str()), std::string(63, 'a'));

    std::string long_text(100, 'q');
    s.assign(long_text.data(), long_text.data() + long_text.size());
    EXPECT_EQ(std::string(s.c_str()), std::string(63, 'q'));
    // A null end makes the range empty: the text is not read on to its own NUL, and the old
    // content is dropped.
    s.assign("short", nullptr);
    EXPECT_STREQ(s.c_str(), "");
    const char with_nul[] = "ab\0cd";
    s.assign(with_nul, with_nul + 5);
    EXPECT_STREQ(s.c_str(), "ab");
    EXPECT_EQ(s.length(), 2u);
    // A stored NUL would make length() disagree with what c_str() shows.
    EXPECT_FALSE(s.push_back('\0'));
    s.clear();
    EXPECT_EQ(s.length(), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(static_str, buffers_without_room_hold_nothing) {
    char one[1] = {'x'};
    // The single byte is taken by the NUL, so the 'x' is overwritten and no character fits.
    static_str s1(one, 1);
    EXPECT_FALSE(s1.push_back('a'));
    EXPECT_STREQ(s1.c_str(), "");

    char untouched[4] = {'k', 'e', 'e', 'p'};
    // With size 0 not even a NUL may be written, so c_str() cannot point at this buffer, which has
    // no terminator, and has to give an empty string from elsewhere.
    static_str s0(untouched, 0);
    EXPECT_FALSE(s0.push_back('a'));
    s0.assign("abc", nullptr);
    EXPECT_STREQ(s0.c_str(), "");
    EXPECT_EQ(std::memcmp(untouched, "keep", 4), 0);

    static_str none(nullptr, 64);
    // The claimed 64 bytes do not count without a buffer.
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(none.push_back('a'));
    EXPECT_STREQ(none.c_str(), "");
}

/* nstrcpy, nstrcmp */

TEST(str, nstrcpy_copies_at_most_size_minus_one_and_terminates) {
    struct row {
        size_t size;
        const char* src;
        const char* expect;
        size_t copied;
    };
    // The result is the number of characters copied, not the length of the source: size 3 takes
    // 'a' and 'b', adds the NUL and returns 2. A null source acts as an empty one.
    const row rows[] = {
        {8, "abc", "abc", 3},
        {4, "abc", "abc", 3},
        {3, "abc", "ab", 2},
        {1, "abc", "", 0},
        {8, "", "", 0},
        {8, nullptr, "", 0},
        {64, "exactly", "exactly", 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << " " << (r.src ? r.src : "(null)"));
        // Larger than the largest size in the table (64), so at least 16 marked bytes lie behind
        // the limit to show a write past it.
        char buf[80];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(str::nstrcpy(buf, r.size, r.src), r.copied);
        EXPECT_STREQ(buf, r.expect);
        for (size_t i = r.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "wrote at " << i;
    }
    char guard = '#';
    EXPECT_EQ(str::nstrcpy(&guard, 0, "abc"), 0u);
    EXPECT_EQ(guard, '#');
    EXPECT_EQ(str::nstrcpy(nullptr, 10, "abc"), 0u);
}

TEST(str, nstrcmp_compares_a_terminated_text_with_a_range) {
    struct row {
        const char* s;
        const char* range;
        size_t len;
        int sign;
    };
    // The range needs no terminator: the first row compares only the four characters before '='. A
    // text that is a prefix of the other sorts first. Bytes compare as unsigned, so 0xff (255) is
    // above 'a' (97), though as a signed char it would be -1.
    const row rows[] = {
        {"ifid", "ifid=3;", 4, 0},
        {"ifid", "ifid", 4, 0},
        {"ifid", "ifi", 3, 1},
        {"ifi", "ifid", 4, -1},
        {"abc", "abd", 3, -1},
        {"abd", "abc", 3, 1},
        {"", "", 0, 0},
        {"a", "", 0, 1},
        {"", "a", 1, -1},
        {nullptr, "", 0, 0},
        {nullptr, "x", 1, -1},
        {"\xff", "a", 1, 1},
        {"a", "\xff", 1, -1},
        {"a", "a\0b", 3, -1},  // s ends first, nothing read past it
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << (r.s ? r.s : "(null)") << " vs " << std::string(r.range, r.len));
        int got = str::nstrcmp(r.s, r.range, r.range + r.len);
        // Only the sign is promised, so the result is reduced to it: 5 gives 1 - 0 = 1, and -3
        // gives 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), r.sign);
    }
    EXPECT_EQ(str::nstrcmp("", nullptr, nullptr), 0);
    const char* t = "abc";
    EXPECT_EQ(str::nstrcmp("", t + 2, t), 0);  // a reversed range is empty
}

/* read_value, skip_value */

TEST(str, read_value_and_skip_value_read_bare_and_quoted_values) {
    const std::string s63(63, 'a'), s64(64, 'b'), s100(100, 'c');
    const std::string q100 = "\"" + s100 + "\";";
    const std::string b64 = s64 + ",next";
    struct row {
        const char* name;
        std::string text;
        std::string stored;
        size_t stop;  // offset of the returned position
    };
    // A quoted value stops just after its closing quote, a bare one on the separator itself. In
    // the escapes row each backslash is dropped and the character after it kept; the closing quote
    // is at offset 10, so the stop is 11. A value too long to store is still read to its end: one
    // quote, 100 characters and one quote give 102, though only 63 are kept.
    const row rows[] = {
        {"bare to comma", "abc,x=1;", "abc", 3},
        {"bare to semicolon", "abc;rest", "abc", 3},
        {"bare to the end", "abc", "abc", 3},
        {"empty text", "", "", 0},
        {"empty bare value", ",x", "", 0},
        {"empty before semicolon", ";", "", 0},
        {"bare keeps quotes and backslashes", "a\"b\\c;", "a\"b\\c", 5},
        {"bare keeps high bytes", "\xc3\xa9t\xff;", "\xc3\xa9t\xff", 4},
        {"bare keeps spaces", " a b ;", " a b ", 5},
        {"quoted", "\"meta\";", "meta", 6},
        {"quoted keeps separators", "\"a,b;c\",", "a,b;c", 7},
        {"quoted escapes", "\"a\\\"b\\\\c\\d\";", "a\"b\\cd", 11},
        {"empty quoted", "\"\";", "", 2},
        {"quoted then stray character", "\"ab\"x;", "ab", 4},
        {"unterminated quote stops at the nul", "\"open,still;", "open,still;", 12},
        {"backslash at the very end", "\"ab\\", "ab", 4},
        {"63 characters fit", s63 + ";", s63, 63},
        {"64 characters are cut to 63", b64, std::string(63, 'b'), 64},
        {"quoted 100 cut, stop after the quote", q100, std::string(63, 'c'), 102},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char buf[64];
        std::memset(buf, 0, sizeof buf);
        static_str out(buf, sizeof buf);
        out.push_back('!');  // read_value replaces what was there
        const char* p = r.text.c_str();
        const char* stop = str::read_value(p, out);
        EXPECT_EQ(std::string(out.c_str()), r.stored);
        EXPECT_EQ(stop - p, static_cast<ptrdiff_t>(r.stop));
        EXPECT_LE(stop - p, static_cast<ptrdiff_t>(r.text.size()));  // never past the NUL
        // Both functions must agree on where a value ends, even if read_value had to cut it, or a
        // parser that skips a value would go on from another place.
        EXPECT_EQ(str::skip_value(p), stop);
    }
    char buf[64] = {};
    static_str out(buf, sizeof buf);
    EXPECT_EQ(str::read_value(nullptr, out), nullptr);
    EXPECT_EQ(str::skip_value(nullptr), nullptr);
}

TEST(str, skip_value_passes_over_integer_values) {
    const char* texts[] = {"12,ifid=3;", "-7;", "+0,", " 5,"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        const char* stop = str::skip_value(t);
        EXPECT_TRUE(*stop == ',' || *stop == ';');
    }
}

// What the meta interface writes as name="%s"; reads back as the same name.
TEST(str, quoted_values_written_with_the_answer_format_read_back_unchanged) {
    const std::string longest(63, 'n');
    // None of these names holds a quote or a backslash: the format writes them without escapes, so
    // they would not come back unchanged.
    const char* names[] = {
        "meta", "", "a b", "with,comma", "with;semicolon", "\xc3\xa9l\xc3\xa8ve", longest.c_str()};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        char text[128];
        std::snprintf(text, sizeof text, "name=\"%s\";", name);
        char buf[64] = {};
        static_str out(buf, sizeof buf);
        // Offset 5 is the opening quote, just after the five characters of name=, so the quoted
        // form is read.
        const char* stop = str::read_value(text + 5, out);
        EXPECT_STREQ(out.c_str(), name);
        EXPECT_EQ(*stop, ';');
        EXPECT_EQ(str::nstrcmp(name, out.c_str(), out.c_str() + out.length()), 0);
    }
}
