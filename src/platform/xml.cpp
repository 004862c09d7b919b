// XML trees (`xml_node`, `attributes`, `xpath_iter`, `xml_doc`) over pugixml, and the file
// reader (`xml_reader`) over POSIX open/fstat/read. pugixml's XPath serves every path given
// to find and get_value. pugixml reports bad expressions and exhausted memory by throwing;
// every such exception is caught here and becomes a result code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zor/base.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <ostream>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace vodavu {

using namespace zor;

namespace {

/* Attribute values: always characters that XML 1.0 can carry */

void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const unsigned replacement_char = 0xFFFD;

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the byte at p does not
// start one. Overlong forms, surrogates and code points above U+10FFFF are not well-formed.
// Sets cp to the code point.
size_t utf8_sequence(const unsigned char* p, unsigned& cp) {
    unsigned char c = p[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        if (!is_cont(p[1])) return 0;
        cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        if (p[1] < lo || p[1] > hi || !is_cont(p[2])) return 0;
        cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < lo || p[1] > hi || !is_cont(p[2]) || !is_cont(p[3])) return 0;
        cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        return 4;
    }
    return 0;
}

// Whether XML 1.0 can carry the code point (its Char production).
bool xml_char(unsigned cp) {
    if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
    return cp != 0xFFFE && cp != 0xFFFF;  // surrogates never decode
}

// True when text needs no repair. The common case, so it allocates nothing.
bool clean_text(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        unsigned cp = 0;
        size_t n = utf8_sequence(p, cp);
        if (n == 0 || !xml_char(cp)) return false;
        p += n;
    }
    return true;
}

// A byte that starts no well-formed sequence is read as Latin-1 (U+0000 + byte); characters
// that XML cannot carry become U+FFFD. The result is always well-formed UTF-8.
std::string repaired_text(const char* text) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        unsigned cp = 0;
        size_t n = utf8_sequence(p, cp);
        if (n == 0) {
            cp = *p;
            n = 1;
        }
        put_utf8(out, xml_char(cp) ? cp : replacement_char);
        p += n;
    }
    return out;
}

/* XPath */

// Compiles a path for evaluation as a node set. False for an invalid expression and for
// one that gives a string, number or boolean.
bool compile(const char* path, pugi::xpath_query& out) {
    if (path == nullptr) return false;
    pugi::xpath_query q(path);  // throws pugi::xpath_exception for bad expressions
    if (!q || q.return_type() != pugi::xpath_type_node_set) return false;
    out = std::move(q);
    return true;
}

}  // namespace

/* attributes */

void attributes::add_attr(const char* name, const char* value) {
    pugi::xml_node node(m_node);
    if (!node || name == nullptr || *name == '\0') return;
    if (value == nullptr) value = "";
    try {
        pugi::xml_attribute a = node.attribute(name);
        if (!a) a = node.append_attribute(name);
        if (clean_text(value)) {
            a.set_value(value);
        } else {
            a.set_value(repaired_text(value).c_str());
        }
    } catch (const std::bad_alloc&) {
        // Without memory the attribute is left out; the tree stays consistent.
    }
}

void attributes::write(const char* name, int value) {
    pugi::xml_node node(m_node);
    if (!node || name == nullptr || *name == '\0') return;
    pugi::xml_attribute a = node.attribute(name);
    if (!a) a = node.append_attribute(name);
    a.set_value(value);
}

/* xml_node */

xml_node::xml_node() : m_node(nullptr) {}

xml_node::xml_node(const share_str& name, int node_kind) : m_node(nullptr) {
    if (node_kind != element) return;
    try {
        auto doc = std::make_shared<pugi::xml_document>();
        pugi::xml_node n = doc->append_child(name.c_str());
        if (!n) return;
        m_doc = std::move(doc);
        m_node = n.internal_object();
    } catch (const std::bad_alloc&) {
        // Without memory the node refers to nothing.
    }
}

xml_node::xml_node(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node_struct* node)
    : m_doc(std::move(doc)), m_node(node) {}

xml_node::xml_node(const xml_node&) = default;
xml_node& xml_node::operator=(const xml_node&) = default;
xml_node::~xml_node() = default;

bool xml_node::is_valid() const { return m_node != nullptr; }

const char* xml_node::name() const {
    return m_node != nullptr ? pugi::xml_node(m_node).name() : "";
}

xml_node xml_node::add(const share_str& name, int node_kind) {
    if (m_node == nullptr || node_kind != element) return xml_node();
    pugi::xml_node child = pugi::xml_node(m_node).append_child(name.c_str());
    if (!child) return xml_node();  // not a node that holds elements, or no memory
    return xml_node(m_doc, child.internal_object());
}

attributes xml_node::get_attrs() { return attributes(m_node); }

int xml_node::write(std::ostream& out, bool indent) const {
    if (m_node == nullptr) return ERR_FAILED;
    try {
        pugi::xml_node(m_node).print(out, "  ", indent ? pugi::format_indent : pugi::format_raw);
    } catch (const std::exception&) {
        return ERR_FAILED;  // a stream that throws on failure, or no memory
    }
    return out ? 0 : ERR_FAILED;
}

namespace {

// Parses reader into a new document. 0, ERR_BAD_PARAM for malformed XML, ERR_NO_BUFFER
// without memory.
int parse(xml_reader& reader, bool keep_whitespace, std::shared_ptr<pugi::xml_document>& out) {
    try {
        auto doc = std::make_shared<pugi::xml_document>();
        unsigned flags = pugi::parse_default | (keep_whitespace ? pugi::parse_ws_pcdata : 0u);
        pugi::xml_parse_result r = doc->load_buffer(reader.data(), reader.size(), flags);
        if (r.status == pugi::status_out_of_memory) return ERR_NO_BUFFER;
        if (!r || !doc->document_element()) return ERR_BAD_PARAM;
        out = std::move(doc);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERR_NO_BUFFER;
    }
}

}  // namespace

int xml_node::read(xml_reader& reader, bool keep_whitespace, bool element_only) {
    std::shared_ptr<pugi::xml_document> doc;
    int r = parse(reader, keep_whitespace, doc);
    if (r < 0) return r;
    m_node = element_only ? doc->document_element().internal_object() : doc->internal_object();
    m_doc = std::move(doc);
    return 0;
}

int xml_node::get_value(const char* path, share_str& out) const {
    if (path == nullptr) return ERR_BAD_PARAM;
    try {
        pugi::xpath_query q;
        if (!compile(path, q)) return ERR_BAD_PARAM;
        if (m_node == nullptr) return ERR_NOT_FOUND;
        pugi::xpath_node hit = pugi::xml_node(m_node).select_node(q);
        if (hit.attribute()) {
            out = share_str(hit.attribute().value());
            return 0;
        }
        pugi::xml_node n = hit.node();
        if (!n) return ERR_NOT_FOUND;
        // An element gives its text content; a text node, comment or instruction its value.
        bool holds_text = n.type() == pugi::node_element || n.type() == pugi::node_document;
        out = share_str(holds_text ? n.child_value() : n.value());
        return 0;
    } catch (const pugi::xpath_exception&) {
        return ERR_BAD_PARAM;
    } catch (const std::bad_alloc&) {
        return ERR_NO_BUFFER;
    }
}

share_str xml_node::get_value(const char* path) const {
    share_str value;
    if (get_value(path, value) < 0) return share_str();
    return value;
}

/* xpath_iter */

struct xpath_iter::impl {
    std::shared_ptr<pugi::xml_document> doc;
    std::vector<pugi::xml_node_struct*> nodes;
};

xpath_iter xml_node::find(const char* path) const {
    xpath_iter it;
    if (m_node == nullptr) return it;
    try {
        pugi::xpath_query q;
        if (!compile(path, q)) return it;
        pugi::xpath_node_set set = pugi::xml_node(m_node).select_nodes(q);
        set.sort();  // document order
        auto found = std::make_shared<xpath_iter::impl>();
        found->doc = m_doc;
        // Only nodes are handed out; attributes that the path selects are passed over.
        for (const pugi::xpath_node& x : set) {
            if (x.node() && !x.attribute()) found->nodes.push_back(x.node().internal_object());
        }
        it.m_impl = std::move(found);
    } catch (const pugi::xpath_exception&) {
        // An invalid expression selects nothing.
    } catch (const std::bad_alloc&) {
        it.m_impl.reset();
    }
    return it;
}

xpath_iter::xpath_iter() = default;
xpath_iter::xpath_iter(const xpath_iter&) = default;
xpath_iter& xpath_iter::operator=(const xpath_iter&) = default;
xpath_iter::~xpath_iter() = default;

bool xpath_iter::IsDone() const { return m_pos >= size(); }

xml_node xpath_iter::operator*() const {
    if (IsDone()) return xml_node();
    return xml_node(m_impl->doc, m_impl->nodes[m_pos]);
}

xpath_iter& xpath_iter::operator++() {
    if (!IsDone()) ++m_pos;
    return *this;
}

size_t xpath_iter::size() const { return m_impl ? m_impl->nodes.size() : 0; }

/* xml_doc */

xml_doc::xml_doc() = default;
xml_doc::~xml_doc() = default;

int xml_doc::read(xml_reader& reader, bool keep_whitespace, bool element_only) {
    (void)element_only;  // a document is always read whole
    std::shared_ptr<pugi::xml_document> doc;
    int r = parse(reader, keep_whitespace, doc);
    if (r < 0) return r;
    m_doc = std::move(doc);
    return 0;
}

xml_node xml_doc::get_doc_node() const {
    if (!m_doc) return xml_node();
    return xml_node(m_doc, m_doc->internal_object());
}

/* Readers */

reader::~reader() = default;

struct xml_reader::impl {
    std::vector<char> bytes;
};

xml_reader::xml_reader() = default;
xml_reader::~xml_reader() = default;

int xml_reader::load_file(const char* file, const char* mode) {
    if (mode == nullptr || std::strcmp(mode, "r") != 0) return ERR_UNSUPPORTED;
    if (file == nullptr || *file == '\0') return ERR_NOT_FOUND;
    // O_NONBLOCK keeps a FIFO or device from blocking the open; only regular files are read.
    int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ERR_NOT_FOUND;
    int result = 0;
    try {
        std::vector<char> bytes;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            result = ERR_NOT_FOUND;
        } else {
            bytes.reserve(static_cast<size_t>(st.st_size));
            char chunk[16384];
            for (;;) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n == 0) break;
                if (n < 0) {
                    if (errno == EINTR) continue;
                    result = ERR_NOT_FOUND;
                    break;
                }
                bytes.insert(bytes.end(), chunk, chunk + n);
            }
        }
        if (result == 0) {
            if (!m_impl) m_impl.reset(new impl);
            m_impl->bytes.swap(bytes);
        }
    } catch (const std::exception&) {  // no memory for the bytes
        result = ERR_NO_BUFFER;
    }
    ::close(fd);
    return result;
}

int xml_reader::load_text(const char* text, size_t len) {
    if (text == nullptr && len > 0) return ERR_BAD_PARAM;
    try {
        std::vector<char> bytes(text, text + len);
        if (!m_impl) m_impl.reset(new impl);
        m_impl->bytes.swap(bytes);
    } catch (const std::bad_alloc&) {
        return ERR_NO_BUFFER;
    }
    return 0;
}

const char* xml_reader::data() const {
    return m_impl && !m_impl->bytes.empty() ? m_impl->bytes.data() : "";
}

size_t xml_reader::size() const { return m_impl ? m_impl->bytes.size() : 0; }

}  // namespace vodavu
