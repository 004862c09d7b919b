// XML: building and writing trees, escaping and repair of text, reading files, XPath.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zor/base.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/recording_channel.h"

using namespace zor;
using vodavu::share_str;
using vodavu::xml_doc;
using vodavu::xml_node;
using vodavu::xml_reader;
using vodavu::xpath_iter;

namespace {

// Exercises XML nodes, documents, readers and XPath iterators through their public calls. Trees
// are built in memory or loaded through a reader, then judged by the exact text written, by a
// second parse with pugixml, or by values fetched through XPath. Reading takes two steps: a reader
// is filled from a file or text first, and then a node or document parses what it holds. Failed
// calls are expected to leave earlier output arguments, nodes and reader contents in place.
const std::string fixtures = FX_PLATFORM_DIR;

// A failed write is recorded without stopping the test, so the caller may go on with partial or
// empty text.
std::string written(const xml_node& n, bool indent = true) {
    std::ostringstream out;
    EXPECT_RESULT(n.write(out, indent), 0);
    return out.str();
}

// Reparses written text with pugixml itself; fails the test when it is not well-formed.
void reparse(const std::string& text, pugi::xml_document& doc) {
    // ASSERT_TRUE returns from this helper alone. After a parse error the calling test continues
    // with whatever doc holds, and its own checks may then fail as well.
    pugi::xml_parse_result r = doc.load_string(text.c_str());
    ASSERT_TRUE(r) << r.description() << "\n" << text;
}

// The value one attribute has after a write and a reparse.
std::string attribute_after_round_trip(const char* value) {
    xml_node n(share_str("e"), xml_node::element);
    n.get_attrs().add_attr("v", value);
    pugi::xml_document doc;
    reparse(written(n), doc);
    return doc.child("e").attribute("v").value();
}

// Loads text into a node through a reader.
int read_text(xml_node& n, const std::string& text) {
    // The reader is destroyed on return while callers go on using n, so the parsed tree must not
    // depend on the reader's buffer.
    xml_reader reader;
    EXPECT_RESULT(reader.load_text(text.data(), text.size()), 0);
    return n.read(reader, false, true);
}

// Gives one entry for each node visited, an empty string where @name is missing, so the length of
// the result is also the number of nodes.
std::vector<std::string> names_of(xpath_iter it) {
    std::vector<std::string> names;
    for (; !it.IsDone(); ++it) names.push_back((*it).get_value("@name").c_str());
    return names;
}

// Owns a fresh directory for the lifetime of the object. The constructor cannot fail a test
// itself: an empty path() means no directory was made, which users check before building file
// names from it.
class temp_dir {
   public:
    temp_dir() {
        std::string tmpl = testing::TempDir() + "zor_xml_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with a terminating
        // null.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
    }
    ~temp_dir() {
        // The directory is removed with its contents, since tests leave files and a fifo in it.
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

   private:
    std::string m_path;
};

}  // namespace

/* Building and writing */

TEST(xml_node, built_tree_writes_indented_xml_that_reads_back) {
    xml_node root(share_str("messages"), xml_node::element);
    ASSERT_TRUE(root.is_valid());
    EXPECT_STREQ(root.name(), "messages");
    xml_node msgif = root.add(share_str("msgif"), xml_node::element);
    ASSERT_TRUE(msgif.is_valid());
    msgif.get_attrs().write("ifno", 1);
    msgif.get_attrs().add_attr("name", "meta");
    msgif.get_attrs().write("mcount", 2);
    const char* methods[][2] = {{"count", "ifnum=%d"}, {"iname", "name=%s;ifid=%d"}};
    for (int i = 0; i < 2; ++i) {
        xml_node m = msgif.add(share_str("method"), xml_node::element);
        m.get_attrs().write("idx", i);
        m.get_attrs().add_attr("name", methods[i][0]);
        m.get_attrs().add_attr("desc", methods[i][1]);
    }

    std::string text = written(root, true);
    // Writing a node gives no XML declaration, so the text starts with the element itself.
    EXPECT_EQ(text.find("<?xml"), std::string::npos);
    // Indentation is two spaces per level: msgif at depth one gets two, method at depth two gets
    // four.
    EXPECT_NE(text.find("\n  <msgif"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    <method"), std::string::npos) << text;

    pugi::xml_document doc;
    reparse(text, doc);
    pugi::xml_node m = doc.child("messages").child("msgif");
    // The fallback of -1 tells a missing or empty attribute from a real number, which matters most
    // for idx, whose first value is 0.
    EXPECT_EQ(m.attribute("ifno").as_int(-1), 1);
    EXPECT_STREQ(m.attribute("name").value(), "meta");
    EXPECT_EQ(m.attribute("mcount").as_int(-1), 2);
    int i = 0;
    for (pugi::xml_node method : m.children("method")) {
        SCOPED_TRACE(i);
        // Stops before methods[i] would be read past its two rows if the output held extra
        // elements.
        ASSERT_LT(i, 2);
        EXPECT_EQ(method.attribute("idx").as_int(-1), i);
        EXPECT_STREQ(method.attribute("name").value(), methods[i][0]);
        EXPECT_STREQ(method.attribute("desc").value(), methods[i][1]);
        ++i;
    }
    // Without this count the loop would also pass when no method element was written.
    EXPECT_EQ(i, 2);
}

TEST(xml_node, unindented_output_has_no_line_breaks) {
    xml_node root(share_str("a"), xml_node::element);
    // add returns the new child, not the parent, so the chained call puts c inside b.
    root.add(share_str("b"), xml_node::element).add(share_str("c"), xml_node::element);
    EXPECT_EQ(written(root, false), "<a><b><c/></b></a>");
}

TEST(xml_node, write_reports_a_failing_stream) {
    // A stream buffer that takes nothing.
    struct refusing_buf : std::streambuf {
        // The buffer has no put area, so each character ends up in overflow, and eof there makes
        // the stream set badbit.
        int overflow(int) override { return traits_type::eof(); }
    };
    xml_node root(share_str("a"), xml_node::element);
    refusing_buf quiet_buf;
    std::ostream quiet(&quiet_buf);
    EXPECT_RESULT(root.write(quiet, true), ERR_FAILED);
    refusing_buf throwing_buf;
    std::ostream throwing(&throwing_buf);
    // With this mask the stream throws as soon as badbit is set. write has to turn that exception
    // into the same ERR_FAILED that the quiet stream gives.
    throwing.exceptions(std::ios::badbit);
    EXPECT_RESULT(root.write(throwing, true), ERR_FAILED);
}

TEST(xml_node, handed_out_nodes_keep_their_tree_alive) {
    xml_node child;
    {
        xml_node root(share_str("root"), xml_node::element);
        // The root handle goes away at the end of this block, so from then on child alone must
        // hold the tree.
        child = root.add(share_str("child"), xml_node::element);
    }
    child.get_attrs().add_attr("a", "1");
    EXPECT_EQ(written(child, false), "<child a=\"1\"/>");

    xml_node found;
    {
        xml_doc doc;
        xml_reader reader;
        ASSERT_RESULT(reader.load_file((fixtures + "/plugins.xml").c_str(), "r"), 0);
        ASSERT_RESULT(doc.read(reader, false, true), 0);
        // The iterator is a temporary, and the document and reader end with the block, so found
        // outlives everything it came from. XPath positions start at 1, so plugin[2] is calc.
        found = *doc.get_doc_node().find("/plugins/plugin[2]");
    }
    EXPECT_STREQ(found.get_value("path").c_str(), "calc.so");
}

TEST(xml_node, nodes_that_refer_to_nothing_answer_safely) {
    // Four ways to get a node without an element: default construction, construction with an
    // unsupported type, add with an unsupported type, and the document node of a document that was
    // never read.
    std::vector<xml_node> nodes;
    nodes.emplace_back();
    nodes.emplace_back(share_str("x"), 3);  // only elements can be made
    nodes.push_back(xml_node(share_str("p"), xml_node::element).add(share_str("c"), 3));
    nodes.push_back(xml_doc().get_doc_node());
    for (size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        xml_node& n = nodes[i];
        EXPECT_FALSE(n.is_valid());
        EXPECT_STREQ(n.name(), "");
        EXPECT_FALSE(n.add(share_str("c"), xml_node::element).is_valid());
        // Attribute calls return nothing to check, so the point here is that they do nothing
        // harmful on an empty node.
        n.get_attrs().add_attr("a", "b");
        n.get_attrs().write("i", 1);
        std::ostringstream out;
        EXPECT_RESULT(n.write(out, true), ERR_FAILED);
        share_str v("kept");
        EXPECT_RESULT(n.get_value("@a", v), ERR_NOT_FOUND);
        EXPECT_STREQ(v.c_str(), "kept");
        EXPECT_TRUE(n.find("*").IsDone());
    }
    xpath_iter none;
    EXPECT_TRUE(none.IsDone());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE((*none).is_valid());
    // Advancing a finished iterator is allowed and leaves it finished.
    ++none;
    EXPECT_TRUE(none.IsDone());
}

/* Attribute values */

TEST(attributes, add_attr_replaces_and_write_stores_integers) {
    xml_node n(share_str("e"), xml_node::element);
    n.get_attrs().add_attr("name", "first");
    n.get_attrs().add_attr("name", "second");
    // A null value is stored as an empty attribute, whereas a null or empty name, tried below,
    // adds nothing.
    n.get_attrs().add_attr("empty", nullptr);
    n.get_attrs().write("min", INT_MIN);
    n.get_attrs().write("neg", -1);
    // Replacing keeps the attribute's position, which is why min still comes before neg in the
    // expected text.
    n.get_attrs().write("min", 0);  // replaces
    n.get_attrs().add_attr(nullptr, "ignored");
    n.get_attrs().add_attr("", "ignored");
    EXPECT_EQ(written(n, false), "<e name=\"second\" empty=\"\" min=\"0\" neg=\"-1\"/>");
    // INT_MIN has no positive counterpart in int, so a conversion that negates first would
    // overflow on it.
    n.get_attrs().write("min", INT_MIN);
    EXPECT_STREQ(n.get_value("@min").c_str(), "-2147483648");
}

TEST(attributes, markup_characters_are_escaped_and_read_back) {
    // An XML parser turns a literal tab or line break inside an attribute into a space, so these
    // come back unchanged only if written as character references. The last value shows that an
    // ampersand is escaped even where the text already looks like an entity.
    const char* values[] = {"a<b",    "a&b",       "say \"hi\"",  "x>y",      "it's",
                            "<&\"'>", "tab\there", "line\nbreak", "cr\rhere", "&amp; stays text"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(attribute_after_round_trip(v), v);
    }
    xml_node n(share_str("e"), xml_node::element);
    n.get_attrs().add_attr("v", "<&\">");
    std::string text = written(n, false);
    // The search stops before the closing >, because XML allows that character unescaped in
    // attribute values.
    EXPECT_NE(text.find("&lt;&amp;&quot;"), std::string::npos) << text;
}

TEST(attributes, bytes_that_xml_cannot_carry_are_repaired) {
    struct row {
        const char* name;
        const char* value;
        const char* stored;  // UTF-8
    };
    // Bytes that are not valid UTF-8 are taken one by one as Latin-1: the cut sequence E2 82
    // becomes U+00E2 and U+0082, stored as C3 A2 C2 82. Characters XML 1.0 forbids, such as 0x01
    // or U+FFFE, become U+FFFD, stored as EF BF BD, while 0x7F is permitted and stays.
    const row rows[] = {
        {"valid two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"valid four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone high byte as Latin-1",
         "a\xff"
         "b",
         "a\xc3\xbf"
         "b"},
        {"Latin-1 text", "caf\xe9", "caf\xc3\xa9"},
        {"cut sequence", "\xe2\x82", "\xc3\xa2\xc2\x82"},
        {"overlong slash", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"control character", "a\x01z", "a\xef\xbf\xbdz"},
        {"escape and delete", "\x1b\x7f", "\xef\xbf\xbd\x7f"},
        {"U+FFFE", "\xef\xbf\xbe", "\xef\xbf\xbd"},
        {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbd"},
        {"allowed white space", "\t\n\r", "\t\n\r"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(attribute_after_round_trip(r.value), r.stored);
    }
}

TEST(xml_node, output_passes_xmllint) {
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/xmllint";
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    xml_node root(share_str("messages"), xml_node::element);
    const char* values[] = {"<&\"'>",       "a\xff\xfe", "\x01\x02\x1f", "\xed\xa0\x80\xc0\xaf",
                            "\xef\xbf\xbe", "caf\xe9",   "\t\n\r",       "\xf0\x9f\x98\x80"};
    int i = 0;
    for (const char* v : values) {
        xml_node m = root.add(share_str("method"), xml_node::element);
        m.get_attrs().write("idx", i++);
        m.get_attrs().add_attr("desc", v);
    }
    std::string file = dir.path() + "/out.xml";
    {
        // The inner block closes the stream, so the whole text is in the file before xmllint opens
        // it.
        std::ofstream out(file);
        ASSERT_RESULT(root.write(out, true), 0);
    }
    std::string cmd = "/usr/bin/xmllint --noout '" + file + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << written(root, true);
}

/* Reading */

TEST(xml_node, read_makes_the_node_the_top_element_of_a_file) {
    // The name given here does not matter, since a successful read replaces the node with the top
    // element.
    xml_node n(share_str(""), xml_node::element);
    xml_reader reader;
    ASSERT_RESULT(reader.load_file((fixtures + "/plugins.xml").c_str(), "r"), 0);
    ASSERT_RESULT(n.read(reader, false, true), 0);
    EXPECT_STREQ(n.name(), "plugins");
    // The node is now the plugins element itself, so a relative path starts at its children.
    EXPECT_EQ(names_of(n.find("plugin")),
              (std::vector<std::string>{"echo", "calc", "quoted \"one\""}));
}

TEST(xml_doc, absolute_paths_find_every_plugin_in_document_order) {
    xml_reader reader;
    ASSERT_RESULT(reader.load_file((fixtures + "/plugins.xml").c_str(), "r"), 0);
    xml_doc doc;
    ASSERT_RESULT(doc.read(reader, false, true), 0);
    xml_node root = doc.get_doc_node();
    ASSERT_TRUE(root.is_valid());
    xpath_iter it = root.find("/plugins/plugin");
    EXPECT_EQ(it.size(), 3u);
    EXPECT_EQ(names_of(it), (std::vector<std::string>{"echo", "calc", "quoted \"one\""}));
    // The wildcard matches one child more than the plugin path, so the fixture also holds an
    // element of another name.
    EXPECT_EQ(names_of(root.find("/plugins/*")).size(), 4u);
    EXPECT_EQ(root.find("/plugins/missing").size(), 0u);
    EXPECT_TRUE(root.find("/plugins/missing").IsDone());
    // Attributes are not nodes: a path that selects only attributes yields nothing.
    EXPECT_EQ(root.find("/plugins/plugin/@name").size(), 0u);
}

TEST(xml_node, get_value_gives_attributes_and_child_text) {
    xml_reader reader;
    ASSERT_RESULT(reader.load_file((fixtures + "/plugins.xml").c_str(), "r"), 0);
    xml_doc doc;
    ASSERT_RESULT(doc.read(reader, false, true), 0);
    std::vector<xml_node> plugins;
    for (xpath_iter it = doc.get_doc_node().find("/plugins/plugin"); !it.IsDone(); ++it) {
        plugins.push_back(*it);
    }
    ASSERT_EQ(plugins.size(), 3u);

    // plugin is a zero-based index into the vector, while positions inside path are one-based:
    // plugin[2] in a path is plugins[1]. An element that exists but is empty gives 0 and "", and a
    // missing one gives ERR_NOT_FOUND.
    struct row {
        size_t plugin;
        const char* path;
        int result;
        const char* value;
    };
    const row rows[] = {
        {0, "@name", 0, "echo"},
        {0, "@ver", 0, "1.2.3.4"},
        {0, "path", 0, "/opt/zor/lib/echo.so"},
        {0, "desc", 0, "Echoes <everything> & more"},
        {1, "desc", ERR_NOT_FOUND, ""},
        {1, "@ver", ERR_NOT_FOUND, ""},
        {1, "@missing", ERR_NOT_FOUND, ""},
        {2, "@name", 0, "quoted \"one\""},
        {2, "path", 0, "/tmp/a&b.so"},
        {2, "desc", 0, ""},
        {0, "../plugin[2]/path", 0, "calc.so"},
        {0, "/plugins/plugin[@name='calc']/path", 0, "calc.so"},
        {0, "path/text()", 0, "/opt/zor/lib/echo.so"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.plugin << " " << r.path);
        share_str v("preset");
        EXPECT_RESULT(plugins[r.plugin].get_value(r.path, v), r.result);
        // The form with an output argument leaves it alone on failure. The short form below
        // returns "" both for a missing and for an empty value, so it cannot tell them apart.
        EXPECT_STREQ(v.c_str(), r.result == 0 ? r.value : "preset");
        EXPECT_STREQ(plugins[r.plugin].get_value(r.path).c_str(), r.value);
    }
}

TEST(xml_node, invalid_xpath_selects_nothing_and_reports_bad_param) {
    xml_node n(share_str(""), xml_node::element);
    ASSERT_RESULT(read_text(n, "<plugins><plugin name=\"a\"/></plugins>"), 0);
    // Besides syntax errors, the list has valid expressions that yield a number or a string, such
    // as count(plugin) and 1 + 1. They are refused too, because the result must be a set of nodes.
    const char* bad[] = {
        "[", "/plugins/[", "plugin[@name=", "@", "plugin)", "count(plugin)", "'text'", "1 + 1", ""};
    for (const char* path : bad) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(n.find(path).IsDone());
        EXPECT_EQ(n.find(path).size(), 0u);
        share_str v("preset");
        EXPECT_RESULT(n.get_value(path, v), ERR_BAD_PARAM);
        EXPECT_STREQ(v.c_str(), "preset");
        EXPECT_STREQ(n.get_value(path).c_str(), "");
    }
    share_str v;
    EXPECT_RESULT(n.get_value(nullptr, v), ERR_BAD_PARAM);
    EXPECT_TRUE(n.find(nullptr).IsDone());
}

TEST(xml_node, malformed_xml_is_refused_and_leaves_the_node_as_it_was) {
    // Blank text and a lone comment are refused as well, as there is no top element to take.
    const char* texts[] = {"",        "   ",           "not xml",    "<a>",
                           "<a></b>", "<a b=\"1></a>", "<a><b></a>", "<!-- only a comment -->"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        xml_node n(share_str("keep"), xml_node::element);
        n.get_attrs().add_attr("k", "v");
        EXPECT_RESULT(read_text(n, t), ERR_BAD_PARAM);
        EXPECT_STREQ(n.name(), "keep");
        EXPECT_STREQ(n.get_value("@k").c_str(), "v");

        xml_reader reader;
        // Loading succeeds even for malformed text, because the reader just holds the bytes. The
        // error appears when a node or document parses them.
        ASSERT_RESULT(reader.load_text(t, std::strlen(t)), 0);
        xml_doc doc;
        EXPECT_RESULT(doc.read(reader, false, true), ERR_BAD_PARAM);
        EXPECT_FALSE(doc.get_doc_node().is_valid());
    }

    xml_reader reader;
    ASSERT_RESULT(reader.load_file((fixtures + "/malformed.xml").c_str(), "r"), 0);
    xml_node n(share_str("keep"), xml_node::element);
    EXPECT_RESULT(n.read(reader, false, true), ERR_BAD_PARAM);
    EXPECT_STREQ(n.name(), "keep");
}

TEST(xml_node, read_without_element_only_gives_the_document_node) {
    xml_node n;
    ASSERT_RESULT(read_text(n, "<a><b>text</b></a>"), 0);
    xml_reader reader;
    // The length is passed explicitly: 18 is the number of characters in the text, without the
    // terminating null.
    ASSERT_RESULT(reader.load_text("<a><b>text</b></a>", 18), 0);
    xml_node d;
    // With the last argument false, the node stands above the top element, so it has no name and
    // the path needs the a step. The node n, read with true, reaches the same text with just b.
    ASSERT_RESULT(d.read(reader, false, false), 0);
    EXPECT_STREQ(d.name(), "");
    EXPECT_STREQ(d.get_value("a/b").c_str(), "text");
    EXPECT_STREQ(n.get_value("b").c_str(), "text");
}

/* Files */

TEST(xml_reader, load_file_reads_whole_regular_files_only) {
    xml_reader reader;
    std::string file = fixtures + "/plugins.xml";
    ASSERT_RESULT(reader.load_file(file.c_str(), "r"), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(reader.size(), static_cast<size_t>(st.st_size));
    EXPECT_EQ(std::string(reader.data(), 5), "<?xml");

    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string fifo = dir.path() + "/fifo";
    // An ordinary blocking open of a fifo for reading waits until a writer appears, so load_file
    // must refuse this one without hanging the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string missing = dir.path() + "/missing.xml";
    struct row {
        const char* name;
        const char* file;
        const char* mode;
        int result;
    };
    const row rows[] = {
        {"missing file", missing.c_str(), "r", ERR_NOT_FOUND},
        {"directory", dir.path().c_str(), "r", ERR_NOT_FOUND},
        {"fifo without a writer", fifo.c_str(), "r", ERR_NOT_FOUND},
        {"null file", nullptr, "r", ERR_NOT_FOUND},
        {"empty file name", "", "r", ERR_NOT_FOUND},
        {"write mode", file.c_str(), "w", ERR_UNSUPPORTED},
        {"binary mode", file.c_str(), "rb", ERR_UNSUPPORTED},
        {"null mode", file.c_str(), nullptr, ERR_UNSUPPORTED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_RESULT(reader.load_file(r.file, r.mode), r.result);
        // Each failing row runs against the same loaded reader, so a load that cleared its
        // contents before checking file and mode would show here.
        EXPECT_EQ(reader.size(), static_cast<size_t>(st.st_size));  // the last load stays
    }
    EXPECT_RESULT(reader.load_text(nullptr, 3), ERR_BAD_PARAM);
    // Null with length 0 is a valid empty text. It replaces the earlier contents, and data() still
    // points to a terminated string.
    EXPECT_RESULT(reader.load_text(nullptr, 0), 0);
    EXPECT_EQ(reader.size(), 0u);
    EXPECT_STREQ(reader.data(), "");
}
