// Plugin configuration records, read from one plugin entry element.
#include <zor/plugin.h>

namespace zor {

// Fields are written in the order name, path, desc, ver, each only once its value has
// been found, so a refused entry leaves the record as the result says.
int load_plugin_conf(plugin_conf* conf, const vodavu::xml_node& node) {
    if (conf == nullptr) return ERR_BAD_PARAM;

    vodavu::share_str value;
    int r = node.get_value("@name", value);
    if (r < 0) return r;
    vodavu::str::nstrcpy(conf->name, sizeof conf->name, value.c_str());

    r = node.get_value("path", value);
    if (r < 0) return r;
    vodavu::str::nstrcpy(conf->path, sizeof conf->path, value.c_str());

    vodavu::str::nstrcpy(conf->desc, sizeof conf->desc, node.get_value("desc").c_str());
    conf->ver = vodavu::read_ver(node.get_value("@ver").c_str());
    return 0;
}

int load_plugin_conf(plugin_conf* conf, const char* file) {
    if (conf == nullptr || file == nullptr) return ERR_BAD_PARAM;

    vodavu::xml_node node(vodavu::share_str(""), vodavu::xml_node::element);
    vodavu::xml_reader reader;
    int r = reader.load_file(file, "r");
    if (r < 0) return r;
    r = node.read(reader, false, true);
    if (r < 0) return r;
    return load_plugin_conf(conf, node);
}

}  // namespace zor
