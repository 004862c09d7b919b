// Plugin configuration records read from XML entries and files.
#include <zor/plugin.h>

#include <cstring>
#include <string>

#include "plugin_fixtures.h"
#include "support/recording_channel.h"

using namespace zor;

namespace {

// Checks how load_plugin_conf fills a plugin_conf from XML, either from a file, whose top element
// is read, or from an element the caller already holds. A test starts from a record full of known
// old values, makes the call, then compares name, desc, path and ver. This way a failed call that
// writes too much is noticed, as well as a good call that writes too little. The fixture gives
// each test its own temporary folder, and the XML is written there before it is read.
class plugin_conf_read : public zor_test::plugin_fixture {};

// A record whose every field holds a recognisable earlier value.
plugin_conf old_record() {
    plugin_conf c;
    // Clears the tails of the text fields as well, so the record has no indeterminate bytes when
    // it is returned by value.
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.name, "old-name");
    std::strcpy(c.desc, "old-desc");
    std::strcpy(c.path, "old-path");
    c.ver = 77;
    return c;
}

struct fields {
    std::string name, desc, path;
    int ver;
};

// Each text field is read up to its first NUL, so the record must hold terminated strings.
// Comparing as std::string checks content and length, not addresses.
void expect_fields(const plugin_conf& c, const fields& f) {
    EXPECT_EQ(std::string(c.name), f.name);
    EXPECT_EQ(std::string(c.desc), f.desc);
    EXPECT_EQ(std::string(c.path), f.path);
    EXPECT_EQ(c.ver, f.ver);
}

const fields old_fields{"old-name", "old-desc", "old-path", 77};

// One entry file each, read with the file form (which reads the top element).
TEST_F(plugin_conf_read, entry_files) {
    // All three are longer than the fields they go into. The row that uses them expects 63, 259
    // and 255 characters to survive.
    const std::string n100(100, 'n'), p300(300, 'p'), d300(300, 'd');
    struct row {
        const char* label;
        std::string xml;
        int result;
        fields want;
    };
    const row rows[] = {
        {"all four values",
         "<plugin name=\"alpha\" ver=\"1.2.3.4\"><desc>the alpha</desc>"
         "<path>/opt/alpha.so</path></plugin>",
         0,
         {"alpha", "the alpha", "/opt/alpha.so", 0x01020304}},
        {"element name is not examined",
         "<anything ver=\"2\" name=\"beta\"><path>b.so</path><desc>B</desc></anything>",
         0,
         {"beta", "B", "b.so", 0x02000000}},
        {"no desc",
         "<plugin name=\"g\" ver=\"1\"><path>g.so</path></plugin>",
         0,
         {"g", "", "g.so", 0x01000000}},
        {"no ver",
         "<plugin name=\"g\"><path>g.so</path><desc>d</desc></plugin>",
         0,
         {"g", "d", "g.so", 0}},
        {"further attributes and children ignored",
         "<plugin x=\"1\" name=\"g\" y=\"2\"><extra>e</extra><path>g.so</path><more/></plugin>",
         0,
         {"g", "", "g.so", 0}},
        {"values cut at their fields",
         "<plugin name=\"" + n100 + "\"><path>" + p300 + "</path><desc>" + d300 +
             "</desc></plugin>",
         0,
         {std::string(63, 'n'), std::string(255, 'd'), std::string(259, 'p'), 0}},
        {"no name: record untouched", "<plugin ver=\"3\"><path>g.so</path><desc>d</desc></plugin>",
         ERR_NOT_FOUND, old_fields},
        {"no path: only name written",
         "<plugin name=\"fresh\" ver=\"3\"><desc>new</desc></plugin>",
         ERR_NOT_FOUND,
         {"fresh", "old-desc", "old-path", 77}},
        {"path only as an attribute is not the path",
         "<plugin name=\"fresh\" path=\"a.so\"/>",
         ERR_NOT_FOUND,
         {"fresh", "old-desc", "old-path", 77}},
        {"malformed XML", "<plugin name=\"g\"><path>g.so</plugin>", ERR_BAD_PARAM, old_fields},
        {"empty file", "", ERR_BAD_PARAM, old_fields},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The rows share one file name, so each write replaces the last. The stream inside write
        // is a temporary that closes before the path is returned, so the text is complete when it
        // is read.
        const std::string file = tmp.write("entry.xml", r.xml);
        // A new record per row keeps values read by one row from passing for those of the next.
        plugin_conf c = old_record();
        EXPECT_RESULT(load_plugin_conf(&c, file.c_str()), r.result);
        expect_fields(c, r.want);
    }
}

TEST_F(plugin_conf_read, bad_arguments_and_missing_files) {
    const std::string good = tmp.write("good.xml", "<p name=\"g\"><path>g.so</path></p>");
    const std::string missing = tmp.path("missing.xml");
    // One record serves several failing calls in a row, so each of them has to leave it unchanged
    // for the next comparison to hold.
    plugin_conf c = old_record();
    EXPECT_RESULT(load_plugin_conf(&c, missing.c_str()), ERR_NOT_FOUND);
    expect_fields(c, old_fields);
    // An empty name makes path() return the folder itself with a trailing slash: it exists but
    // cannot be read as a file, and gives the same result as a missing one.
    EXPECT_RESULT(load_plugin_conf(&c, tmp.path("").c_str()), ERR_NOT_FOUND);  // a folder
    expect_fields(c, old_fields);
    // The cast selects the file form of the overloaded function.
    EXPECT_RESULT(load_plugin_conf(&c, static_cast<const char*>(nullptr)), ERR_BAD_PARAM);
    expect_fields(c, old_fields);
    // The file is a valid entry, so the error can come only from the null record.
    EXPECT_RESULT(load_plugin_conf(nullptr, good.c_str()), ERR_BAD_PARAM);
    vodavu::xml_node node(vodavu::share_str("p"), vodavu::xml_node::element);
    // This element has no name attribute, which alone would give ERR_NOT_FOUND. ERR_BAD_PARAM
    // shows that the null record is noticed first.
    EXPECT_RESULT(load_plugin_conf(nullptr, node), ERR_BAD_PARAM);
}

// The element form reads whichever element it is given, e.g. one entry of a list.
TEST_F(plugin_conf_read, element_from_a_list) {
    const std::string file =
        tmp.write("list.xml",
                  "<plugins><plugin name=\"one\"><path>1.so</path></plugin>"
                  "<plugin name=\"two\" ver=\"2.1\"><path>2.so</path><desc>second</desc></plugin>"
                  "<plugin ver=\"3\"><path>3.so</path></plugin></plugins>");
    vodavu::xml_reader reader;
    ASSERT_RESULT(reader.load_file(file.c_str(), "r"), 0);
    vodavu::xml_doc doc;
    ASSERT_RESULT(doc.read(reader, false, true), 0);
    vodavu::xpath_iter it = doc.get_doc_node().find("/plugins/plugin");
    ASSERT_FALSE(it.IsDone());
    // Steps past "one", so the next call must read the second entry and not the first of the list.
    ++it;
    ASSERT_FALSE(it.IsDone());
    plugin_conf c = old_record();
    EXPECT_RESULT(load_plugin_conf(&c, *it), 0);
    expect_fields(c, {"two", "second", "2.so", 0x02010000});
    ++it;
    ASSERT_FALSE(it.IsDone());
    // The third entry has a path and a version but no name, so the record keeps what the second
    // entry put there.
    EXPECT_RESULT(load_plugin_conf(&c, *it), ERR_NOT_FOUND);
    expect_fields(c, {"two", "second", "2.so", 0x02010000});

    // A node that refers to nothing has no values.
    plugin_conf d = old_record();
    EXPECT_RESULT(load_plugin_conf(&d, vodavu::xml_node()), ERR_NOT_FOUND);
    expect_fields(d, old_fields);
}

}  // namespace
