// zorctl's readers of what peers answer: parameter texts, reply headers, the interface
// description XML, and its JSON writer.
#include "answer_parse.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "json.h"

using namespace zorctl;

namespace {

// The pairs as "key=value" joined by '|', quoted values marked with a leading '*'.
std::string render(const std::vector<text_pair>& pairs) {
    std::string s;
    for (const text_pair& p : pairs) {
        // The bar goes in front of each pair but the first, so a=1 and a quoted b render as
        // "a=1|*b=x,y;z", and no pairs at all render as an empty text. Nothing in a value is
        // escaped here, so a row whose value held a bar would be ambiguous.
        if (!s.empty()) s += "|";
        // The parentheses matter: without them the whole concatenation would belong to the
        // empty-string branch, and a quoted pair would render as a lone star.
        s += (p.quoted ? "*" : "") + p.key + "=" + p.value;
    }
    return s;
}

}  // namespace

// Pins where a parameter text ends and what survives a fault. The first unquoted semicolon ends
// it, so "a=1;rest=2" succeeds with one pair, while "a=1" without one fails yet still leaves its
// pair in the list.
TEST(answer_text, splits_pairs) {
    struct row {
        std::string text;
        bool ok;
        const char* pairs;  // as render() writes them (the pairs read up to a fault)
    };
    // An empty text is a fault but a lone semicolon is a valid empty list. Bytes outside ASCII are
    // refused in a key and kept as they are in a value, even a 0xff that is not UTF-8. A value
    // whose quote never closes leaves no pair behind, whereas stray text after a closing quote
    // fails with the pair already stored.
    const row rows[] = {
        {"", false, ""},
        {";", true, ""},
        {"num=2;", true, "num=2"},
        {"name=\"meta\";", true, "*name=meta"},
        {"name=\"a\\\"b\\\\c\";", true, "*name=a\"b\\c"},
        {"a=1,b=\"x,y;z\";", true, "a=1|*b=x,y;z"},
        {"ifid=-2147352572;", true, "ifid=-2147352572"},
        {"a=1,;", true, "a=1"},
        {"a=1;rest=2", true, "a=1"},
        {"a=1,a=2;", true, "a=1|a=2"},
        {"a=;", true, "a="},
        {"a=1", false, "a=1"},
        {"a=1,b", false, "a=1"},
        {"name=\"open;", false, ""},
        {"name=\"ends in a backslash\\", false, ""},
        {"name=\"x\"y;", false, "*name=x"},
        {"=5;", false, ""},
        {" a=1;", false, ""},
        {"a b=1;", false, ""},
        {"\xc3\xa9=1;", false, ""},
        {"k=\xc3\xa9\xff;", true, "k=\xc3\xa9\xff"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<text_pair> pairs;
        std::string err;
        EXPECT_EQ(parse_pairs(r.text, pairs, err), r.ok);
        // Compared for failing rows too, so the pairs read before a fault are part of what is
        // tested.
        EXPECT_EQ(render(pairs), r.pairs);
        if (!r.ok) {
            EXPECT_FALSE(err.empty());
        }
    }
}

// Parsing keeps both occurrences of a key, as the "a=1,a=2;" row above shows; it is the lookup
// that settles on the later one.
TEST(answer_text, last_occurrence_wins) {
    std::vector<text_pair> pairs;
    std::string err;
    ASSERT_TRUE(parse_pairs("a=1,b=2,a=3;", pairs, err)) << err;
    // A missing key gives a null pointer, so this has to be an ASSERT: the next line dereferences
    // the result.
    ASSERT_NE(find_pair(pairs, "a"), nullptr);
    EXPECT_EQ(find_pair(pairs, "a")->value, "3");
    EXPECT_EQ(find_pair(pairs, "c"), nullptr);
}

TEST(answer_text, reads_int32) {
    struct row {
        const char* text;
        bool ok;
        int32_t value;
    };
    // The rows sit on both sides of each int32 limit, and the 23-digit one does not fit in 64 bits
    // either. The whole text must be the number: a leading space, which strtol would skip, is
    // refused like a trailing letter. The value column is not used in rows that fail.
    const row rows[] = {
        {"0", true, 0},
        {"-1", true, -1},
        {"+7", true, 7},
        {"2147483647", true, INT32_MAX},
        {"-2147483648", true, INT32_MIN},
        {"-2147352572", true, -2147352572},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"1x", false, 0},
        {" 1", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // No row expects 12345, so a reader that wrote a zero or a partial number before failing
        // would be noticed.
        int32_t v = 12345;
        EXPECT_EQ(parse_int32(r.text, v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : 12345);  // untouched on failure
    }
}

TEST(answer_text, int_and_text_answers) {
    int32_t v = 0;
    std::string s, err;
    EXPECT_TRUE(read_int_answer("ifid=-2147352572;", "ifid", v, err));
    EXPECT_EQ(v, -2147352572);
    EXPECT_TRUE(read_int_answer("x=\"q\",num=12;", "num", v, err));
    EXPECT_EQ(v, 12);
    // Four ways to fail follow: the key is absent, the number is quoted, a letter trails it, and
    // the closing semicolon is missing. In the last one the pair num=3 can be read, but the
    // incomplete text still makes the answer unusable.
    EXPECT_FALSE(read_int_answer("other=1;", "num", v, err));
    EXPECT_NE(err.find("no 'num'"), std::string::npos) << err;
    EXPECT_FALSE(read_int_answer("num=\"3\";", "num", v, err));
    EXPECT_FALSE(read_int_answer("num=3x;", "num", v, err));
    EXPECT_FALSE(read_int_answer("num=3", "num", v, err));

    struct row {
        const char* text;
        bool ok;
        const char* value;
    };
    // Escaped values read back unchanged; a peer that does not escape is still understood
    // when the answer has exactly the shape name="...";.
    const row rows[] = {
        {"name=\"meta\";", true, "meta"},
        {"name=\"\";", true, ""},
        {"name=\"say \\\"hi\\\" \\\\ ok\";", true, "say \"hi\" \\ ok"},
        {"name=\"say \"hi\"\";", true, "say \"hi\""},
        {"name=\"ifid=%d,funid=%d;name=%s\";", true, "ifid=%d,funid=%d;name=%s"},
        {"x=1,name=\"q\\\"\";", true, "q\""},
        {"name=bare;", true, "bare"},
        {"name=\";", false, ""},
        {"name=\"open", false, ""},
        {"other=\"x\";", false, ""},
        {"", false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Reset for each row, so that a read which reports success without storing anything cannot
        // pass on the previous row's value. What a failed read leaves in s is not checked.
        s = "untouched";
        // In the unescaped row, name="say "hi""; loses only its outermost quotes and gives say
        // "hi". The row name="; fails because its single quote cannot both open and close the
        // value.
        EXPECT_EQ(read_text_answer(r.text, "name", s, err), r.ok);
        if (r.ok) {
            EXPECT_EQ(s, r.value);
        }
    }
}

TEST(answer_text, quoted_values_read_back) {
    // The awkward values are those holding separators and those ending in a quote or a backslash:
    // left unescaped, the final backslash of the last one would escape the closing quote.
    const char* values[] = {"", "plain", "a\"b", "back\\slash", "x,y;z", "\\\"", "end\\"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        std::string text = "name=" + quote_value(v) + ";";
        std::vector<text_pair> pairs;
        std::string err;
        ASSERT_TRUE(parse_pairs(text, pairs, err)) << err;
        // Guards the index below, and also shows that the comma and semicolon in "x,y;z" did not
        // split the value.
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].value, v);
    }
    // Fixes the exact spelling, since the loop above would still pass if the writer and the reader
    // changed their escaping together.
    EXPECT_EQ(quote_value("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(answer_text, names) {
    EXPECT_TRUE(is_name("calc_2~x"));
    EXPECT_FALSE(is_name(""));
    EXPECT_FALSE(is_name("a.b"));
    EXPECT_FALSE(is_name("a b"));
    EXPECT_FALSE(is_name("\xc3\xa9"));
}

TEST(reply_header, classifies_frames) {
    // Value-initialised, so the fields a row does not set are zero.
    auto hdr = [](uint32_t magic, uint8_t flag, uint32_t reply) {
        zor::msg_hdr h{};
        h.magic = magic;
        h.flag = flag;
        h.reply = reply;
        return h;
    };
    struct row {
        const char* what;
        zor::msg_hdr h;
        frame_check expected;
    };
    // Each refused row differs from the good frame in a single field, so just one verdict fits it.
    // Which check comes first when several fields are wrong is not pinned here.
    const row rows[] = {
        {"the answer", hdr(MSG_MAGIC, zor::FLAG_REPLY, 7), frame_check::ok},
        {"both bits: a reply", hdr(MSG_MAGIC, 0x03, 7), frame_check::ok},
        {"another serial", hdr(MSG_MAGIC, zor::FLAG_REPLY, 6), frame_check::other_serial},
        {"a command", hdr(MSG_MAGIC, zor::FLAG_COMMAND, 7), frame_check::not_a_reply},
        {"flag 0", hdr(MSG_MAGIC, 0, 7), frame_check::bad_flag},
        {"flag 4", hdr(MSG_MAGIC, 4, 7), frame_check::bad_flag},
        {"wrong magic", hdr(0x42524147u, zor::FLAG_REPLY, 7), frame_check::bad_magic},
        {"byte-swapped magic", hdr(0xBAB4D8B0u, zor::FLAG_REPLY, 7), frame_check::bad_magic},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(check_reply_header(r.h, 7), r.expected);
    }
}

TEST(reply_header, body_texts) {
    std::string text, err;
    EXPECT_TRUE(body_text(nullptr, 0, text, err));
    EXPECT_EQ(text, "");
    // The 7 counts the NUL written in the literal: six characters of text and one terminator.
    EXPECT_TRUE(body_text("num=1;\0", 7, text, err));
    EXPECT_EQ(text, "num=1;");
    // The text stops at the first NUL, and the bytes after it are dropped without an error.
    EXPECT_TRUE(body_text("a\0b\0", 4, text, err));
    EXPECT_EQ(text, "a");
    // The literal's own terminator lies beyond the 3 bytes given, so the body counts as
    // unterminated; reading past the length to find it would be wrong.
    EXPECT_FALSE(body_text("abc", 3, text, err));
    EXPECT_NE(err.find("NUL"), std::string::npos);
}

namespace {

// The counts deliberately disagree with the elements: meta says 12 and lists two methods, the
// second with idx 8. A reader that counted elements or numbered them by position would fail the
// checks below.
const char meta_and_stub[] =
    "<messages>\n"
    "  <msgif ifno=\"1\" name=\"meta\" mcount=\"12\">\n"
    "    <method idx=\"1\" name=\"inum\" desc=\";num=%d\"/>\n"
    "    <method idx=\"8\" name=\"exec\" desc=\"if_name.method_name:method_param;\"/>\n"
    "  </msgif>\n"
    "  <msgif ifno=\"3\" name=\"calc\" mcount=\"4\" loaded=\"0\" plugin=\"calc\">\n"
    "    <method idx=\"1\" name=\"add\" desc=\"a=%d,b=%d;sum=%d\"/>\n"
    "  </msgif>\n"
    "</messages>\n";

}  // namespace

TEST(description, reads_interfaces) {
    std::vector<interface_info> out;
    std::string err;
    ASSERT_TRUE(parse_description(meta_and_stub, out, err)) << err;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ifid, 1);
    EXPECT_EQ(out[0].name, "meta");
    EXPECT_EQ(out[0].mcount, 12);
    // The meta entry has neither a loaded nor a plugin attribute, while calc has both; the stub
    // flag has to follow from that.
    EXPECT_EQ(out[0].stub, false);
    ASSERT_EQ(out[0].methods.size(), 2u);
    EXPECT_EQ(out[0].methods[1].id, 8);
    EXPECT_EQ(out[0].methods[1].desc, "if_name.method_name:method_param;");
    EXPECT_EQ(out[1].stub, true);
    EXPECT_FALSE(out[1].loaded);
    EXPECT_EQ(out[1].plugin, "calc");
    EXPECT_EQ(out[1].methods.at(0).name, "add");

    // The vector still holds the two interfaces from above, so this also shows that a parse
    // replaces the old contents instead of adding to them.
    ASSERT_TRUE(parse_description("<messages/>", out, err)) << err;
    EXPECT_TRUE(out.empty());
}

TEST(description, refuses_malformed) {
    struct row {
        const char* xml;
        const char* err;  // part of the message
    };
    // Past the syntax errors, the message must name the element or attribute at fault. The mcount
    // row is a number too large for 32 bits, and the loaded row is a number outside the accepted
    // values.
    const row rows[] = {
        {"", "malformed XML"},
        {"<messages><msgif", "malformed XML"},
        {"<messages></msgs>", "malformed XML"},
        {"not xml at all", "malformed XML"},
        {"<other/>", "<messages>"},
        {"<messages><msgif name=\"a\" mcount=\"1\"/></messages>", "ifno"},
        {"<messages><msgif ifno=\"x\" name=\"a\" mcount=\"1\"/></messages>", "ifno"},
        {"<messages><msgif ifno=\"1\" name=\"a\" mcount=\"99999999999\"/></messages>", "mcount"},
        {"<messages><msgif ifno=\"1\" name=\"a\" mcount=\"1\" loaded=\"2\"/></messages>", "loaded"},
        {"<messages><msgif ifno=\"1\" name=\"a\" mcount=\"2\"><method name=\"m\"/></msgif>"
         "</messages>",
         "idx"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.xml);
        std::vector<interface_info> out;
        std::string err;
        EXPECT_FALSE(parse_description(r.xml, out, err));
        EXPECT_NE(err.find(r.err), std::string::npos) << err;
    }
}

TEST(description, indents_one_or_all) {
    const std::string flat =
        "<messages><msgif ifno=\"1\" name=\"meta\" mcount=\"2\"><method idx=\"1\" name=\"inum\" "
        "desc=\"\"/></msgif><msgif ifno=\"2\" name=\"echo\" mcount=\"2\"><method idx=\"1\" "
        "name=\"echo\" desc=\"\"/></msgif></messages>";
    std::string out, err;
    ASSERT_TRUE(indent_description(flat, "echo", out, err)) << err;
    // Selecting one interface drops the surrounding messages element, so the msgif starts at
    // column zero.
    EXPECT_EQ(out,
              "<msgif ifno=\"2\" name=\"echo\" mcount=\"2\">\n"
              "  <method idx=\"1\" name=\"echo\" desc=\"\" />\n"
              "</msgif>\n");
    ASSERT_TRUE(indent_description(flat, nullptr, out, err)) << err;
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // starts-with test.
    EXPECT_EQ(out.rfind("<messages>\n  <msgif ifno=\"1\"", 0), 0u) << out;
    EXPECT_FALSE(indent_description(flat, "calc", out, err));
    EXPECT_NE(err.find("no interface named 'calc'"), std::string::npos) << err;
    EXPECT_FALSE(indent_description("<messages>", nullptr, out, err));
}

TEST(description, written_description_reads_back) {
    interface_info a;
    a.ifid = 2;
    // Holds the characters that XML must escape inside an attribute; written raw, they would break
    // the parse below or change the name.
    a.name = "odd<&\">name";
    a.mcount = 3;
    a.stub = false;
    a.methods = {{1, "m1", "say \"hi\" & <bye> \\ done"}, {2, "m2", ""}};
    interface_info b;
    b.ifid = 5;
    b.name = "calc";
    b.mcount = 2;
    b.stub = true;
    // The opposite of the fixture above, whose stub is not loaded, so both states of the flag get
    // read.
    b.loaded = true;
    b.plugin = "calc";
    b.methods = {{1, "add", "a=%d,b=%d;sum=%d"}};
    std::string xml = description_xml({a, b}, true);
    std::vector<interface_info> back;
    std::string err;
    ASSERT_TRUE(parse_description(xml, back, err)) << err << "\n" << xml;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, a.name);
    EXPECT_EQ(back[0].stub, false);
    ASSERT_EQ(back[0].methods.size(), 2u);
    EXPECT_EQ(back[0].methods[0].desc, a.methods[0].desc);
    EXPECT_EQ(back[1].stub, true);
    EXPECT_TRUE(back[1].loaded);
    EXPECT_EQ(back[1].plugin, "calc");
    EXPECT_EQ(back[1].mcount, 2);

    // One interface alone: its msgif element at the top.
    xml = description_xml({b}, false);
    // Parsed with pugixml directly, because parse_description refuses a root other than messages.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    EXPECT_STREQ(doc.document_element().name(), "msgif");
}

TEST(json, escapes_strings) {
    struct row {
        // A std::string rather than a pointer, because one row has a NUL in the middle and needs
        // its length given.
        std::string in;
        const char* out;
    };
    // Valid UTF-8 passes through unchanged, while a malformed sequence gives one replacement
    // character per byte: the three bytes of the surrogate become three. Reading resumes right
    // after a bad byte, so the x behind 0x80 is kept. DEL is escaped as well, although JSON does
    // not demand it.
    const row rows[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0in", 6), "\"nul\\u0000in\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff", "\"\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // cut short
        {"\xc0\x80", "\"\\ufffd\\ufffd\""},                        // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\x80x", "\"\\ufffdx\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(json_string(r.in), r.out);
    }
}

TEST(json, writes_nested_values) {
    json_writer w;
    w.begin_object();
    w.key("a").value(1);
    // The caller writes no commas: the writer puts them between elements and between members, but
    // not between a key and its value. The "x" also shows that a literal is not taken for a bool,
    // to which a pointer converts implicitly.
    w.key("b").begin_array().value(true).null().value("x").value(int64_t(-5)).end_array();
    w.key("c").begin_object().end_object();
    // The cast gives the null its pointer type; a null text comes out as JSON null, not as an
    // empty string.
    w.key("d").value(static_cast<const char*>(nullptr));
    w.end_object();
    EXPECT_EQ(w.str(), "{\"a\":1,\"b\":[true,null,\"x\",-5],\"c\":{},\"d\":null}");
}
