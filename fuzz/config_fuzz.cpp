// Configuration XML of every kind read from arbitrary text: one plugin entry (as a node
// and as a file), a stub's method list (then every lookup and the description of that
// stub), and a plugin list file.
//
// The plugin list is never loaded as it came: before the registry sees it, every "path"
// element is rewritten to a module file that does not exist, so no input can make the
// process load a module. Input that this rewrite cannot parse is not handed to the
// registry at all.
#include <unistd.h>
#include <zor/zor.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const char missing_module[] = "/nonexistent/zor-fuzz/libmissing.so";

bool terminated(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

void check_conf(const zor::plugin_conf& c) {
    check(terminated(c.name, sizeof c.name));
    check(terminated(c.desc, sizeof c.desc));
    check(terminated(c.path, sizeof c.path));
}

std::string write_file(const std::string& content) {
    static const std::string path = "/tmp/zor-fuzz-config-" + std::to_string(getpid()) + ".xml";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::string();
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
}

// Every "path" element, wherever it is, names the missing module and nothing else.
void rewrite_paths(pugi::xml_node node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (std::strcmp(child.name(), "path") == 0) {
            while (child.first_child()) child.remove_child(child.first_child());
            child.append_child(pugi::node_pcdata).set_value(missing_module);
        } else {
            rewrite_paths(child);
        }
    }
}

void fuzz_stub(const vodavu::xml_node& node) {
    zor::plugin_conf conf{};
    std::strcpy(conf.name, "lazy");
    std::strcpy(conf.path, missing_module);
    zor::msg_stub stub("lazy", &conf);
    check(stub.load_conf(node) == 0);
    int count = stub.get_method_count();
    check(count >= 1);
    for (int id = -1; id <= count; ++id) {
        const char* name = stub.get_method_name(id);
        const char* desc = stub.get_method_desc(id);
        check((name == nullptr) == (id < 0 || id >= count));
        check((desc == nullptr) == (id < 0 || id >= count));
        if (name) {
            int found = stub.name2id(name);
            check(found >= 0 && found <= id);
        }
    }
    vodavu::xml_node out(vodavu::share_str("msgif"), vodavu::xml_node::element);
    stub.print(out);
    std::ostringstream xml;
    check(out.write(xml, true) == 0);
    // What was written reads back as XML.
    pugi::xml_document back;
    check(back.load_string(xml.str().c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zor::zorcore rt;  // the registry the plugin list goes to
    const std::string text(reinterpret_cast<const char*>(data), size);

    // One plugin entry, from a node.
    vodavu::xml_reader reader;
    check(reader.load_text(text.data(), text.size()) == 0);
    vodavu::xml_node node(vodavu::share_str(""), vodavu::xml_node::element);
    if (node.read(reader, false, true) == 0) {
        zor::plugin_conf conf;
        std::memset(&conf, 'x', sizeof conf);
        conf.name[63] = conf.desc[255] = conf.path[259] = '\0';
        int r = load_plugin_conf(&conf, node);
        check(r == 0 || r < 0);
        check_conf(conf);
        fuzz_stub(node);
    }

    // The same text as a file: an entry, and a plugin list under two selections.
    const std::string file = write_file(text);
    if (file.empty()) return 0;
    zor::plugin_conf conf{};
    load_plugin_conf(&conf, file.c_str());
    check_conf(conf);

    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return 0;
    rewrite_paths(doc);
    std::ostringstream safe;
    doc.save(safe);
    write_file(safe.str());
    zor::plugins& reg = rt.get_plugins();
    for (const char* xpath : {"/plugins/plugin", "//plugin"}) {
        int r = reg.load_plugins(file.c_str(), xpath);
        check(r <= 0);
        check(reg.count() == 0);  // nothing can have loaded
    }
    return 0;
}
