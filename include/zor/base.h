// zor/base.h: the base-library layer (namespace vodavu).
//
// These are the small building blocks the rest of the library stands on: message
// buffers, strings, the value syntax of parameter texts, XML (over pugixml), loadable
// modules and a thread table. They are ordinary classes of this library; hosts and
// plugins may use them too.
//
// Thread safety: none of these objects takes a lock. A `share_str` may be copied and
// destroyed from several threads at once (its count is atomic); everything else is used
// by one thread at a time. `threads` is the one class that starts threads, and only when
// its owner asks (`threads::start`).
//
// Errors: operations that can fail return a negative result code (zor/types.h); no
// exception leaves this layer.
#ifndef ZOR_BASE_H
#define ZOR_BASE_H

#include <zor/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <thread>

namespace pugi {
struct xml_node_struct;
class xml_document;
}  // namespace pugi

namespace vodavu {

/* Message buffers */

// Memory for one message. A packet keeps `inline_size` bytes inside itself, so that
// reserving that much (every send of a channel) touches no heap; a larger reservation
// allocates, and the memory is freed with the packet.
class ZOR_API packet {
   public:
    enum : unsigned { inline_size = 1048 };

    packet() noexcept;
    ~packet();
    packet(const packet&) = delete;
    packet& operator=(const packet&) = delete;

    // Makes at least n bytes writable at bptr(). Returns false, and leaves the buffer
    // as it was, only when the memory cannot be had. Contents are not kept across a
    // reservation that grows the buffer.
    bool reserved(unsigned n) noexcept;

    // The buffer: the inline bytes until a larger reservation succeeded.
    char* bptr() noexcept { return m_buf; }
    const char* bptr() const noexcept { return m_buf; }

    // Bytes writable at bptr().
    unsigned capacity() const noexcept { return m_capacity; }

   private:
    char* m_buf;
    unsigned m_capacity;
    alignas(8) char m_inline[inline_size];
};

/* Strings */

// An immutable, reference-counted text. Copies share one heap block; the empty string
// uses no heap at all. c_str() is never null.
class ZOR_API share_str {
   public:
    share_str() noexcept;
    share_str(const char* text);  // null gives the empty string
    share_str(const char* text, size_t len);
    share_str(const share_str& other) noexcept;
    share_str(share_str&& other) noexcept;
    share_str& operator=(const share_str& other) noexcept;
    share_str& operator=(share_str&& other) noexcept;
    ~share_str();

    const char* c_str() const noexcept;
    size_t length() const noexcept;
    bool empty() const noexcept { return length() == 0; }

   private:
    struct block;
    block* m_block;  // null for the empty string
};

// A text kept in a caller's buffer of fixed size. It holds at most size-1 characters and
// is always terminated; longer assignments are cut. The buffer must outlive the object.
class ZOR_API static_str {
   public:
    static_str(char* buf, unsigned size) noexcept;

    const char* c_str() const noexcept { return m_buf; }
    unsigned length() const noexcept { return m_len; }
    unsigned size() const noexcept { return m_size; }

    void clear() noexcept;
    // Appends one character; returns false (and drops it) when the buffer is full.
    bool push_back(char c) noexcept;
    // Replaces the text with the characters from begin up to end, cut to fit.
    void assign(const char* begin, const char* end) noexcept;

   private:
    char* m_buf;
    unsigned m_size;
    unsigned m_len;
};

namespace str {

// Copies at most size-1 characters of src into dst and always terminates dst (when size
// is above 0). A null src copies the empty text. Returns the number of characters copied.
ZOR_API size_t nstrcpy(char* dst, size_t size, const char* src) noexcept;

// 0 when the terminated text s equals the characters from begin up to end, else the sign
// of the first difference (as strcmp). A null s compares as the empty text.
ZOR_API int nstrcmp(const char* s, const char* begin, const char* end) noexcept;

// The value syntax of parameter texts. A value is either
//   bare:   every character up to the first ',', ';' or the terminating NUL, or
//   quoted: '"', then characters up to the next unescaped '"', then that '"'; inside, a
//           backslash takes the next character literally (\" is a quote, \\ a backslash).
// read_value stores the value's characters (a quoted value without its quotes and escape
// backslashes) in out, cut to what out can hold, and returns the first character after
// the value. skip_value does the same without storing. Neither passes the terminating
// NUL: a quoted value that is never closed ends at the NUL, and so does a backslash at
// the very end.
ZOR_API const char* read_value(const char* p, static_str& out) noexcept;
ZOR_API const char* skip_value(const char* p) noexcept;

}  // namespace str

// Reads a version text: one to four decimal components from 0 to 255 separated by '.',
// the first in the top byte ("1.0.0.0" and "1" give 0x01000000, "1.2.3.4" 0x01020304).
// The empty text, a null text and every text that does not follow this form give 0.
ZOR_API int read_ver(const char* text) noexcept;

/* XML */

class xml_node;
class xml_reader;
class xpath_iter;

// The attributes of one element.
class ZOR_API attributes {
   public:
    // Adds (or replaces) the text attribute name="value"; a null value writes "".
    void add_attr(const char* name, const char* value);
    // Adds (or replaces) the integer attribute name="value".
    void write(const char* name, int value);

   private:
    friend class xml_node;
    explicit attributes(pugi::xml_node_struct* node) : m_node(node) {}
    pugi::xml_node_struct* m_node;
};

// A node of an XML tree. A node made with a name and kind 4 is a standalone element that
// owns its tree; nodes handed out by add() and find() refer into the tree they came from
// and keep it alive. Copies refer to the same node.
class ZOR_API xml_node {
   public:
    enum kind : int { element = 4 };

    xml_node();                                 // refers to nothing
    xml_node(const share_str& name, int kind);  // a standalone element (kind 4)
    xml_node(const xml_node&);
    xml_node& operator=(const xml_node&);
    ~xml_node();

    bool is_valid() const;
    const char* name() const;  // "" for a node that refers to nothing

    // Appends a child element and returns it; an invalid node when this node is invalid.
    xml_node add(const share_str& name, int kind);
    attributes get_attrs();

    // Writes the element and its subtree; indent true writes one element a line, indented.
    // Text is escaped as XML requires. Returns 0, or ERR_FAILED for an invalid node.
    int write(std::ostream& out, bool indent) const;

    // Parses the file loaded by reader; this node then refers to the file's top element.
    // Returns 0, or ERR_BAD_PARAM for malformed XML (the node is left as it was).
    int read(xml_reader& reader, bool keep_whitespace, bool element_only);

    // The text of the first match of an XPath relative to this node: "@name" an attribute,
    // "path" a child element's text. get_value(path, out) returns 0, or ERR_NOT_FOUND when
    // nothing matches, or ERR_BAD_PARAM for an invalid expression; get_value(path) gives
    // the empty text in both cases.
    int get_value(const char* path, share_str& out) const;
    share_str get_value(const char* path) const;

    // Every node that an XPath relative to this node selects, in document order. An
    // invalid expression selects nothing.
    xpath_iter find(const char* path) const;

   private:
    friend class xml_doc;
    friend class xpath_iter;
    xml_node(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node_struct* node);
    std::shared_ptr<pugi::xml_document> m_doc;
    pugi::xml_node_struct* m_node;
};

// An iterator over the nodes an XPath selected.
class ZOR_API xpath_iter {
   public:
    xpath_iter();
    xpath_iter(const xpath_iter&);
    xpath_iter& operator=(const xpath_iter&);
    ~xpath_iter();

    bool IsDone() const;
    xml_node operator*() const;
    xpath_iter& operator++();
    size_t size() const;

   private:
    friend class xml_node;
    struct impl;
    std::shared_ptr<impl> m_impl;
    size_t m_pos = 0;
};

// A whole parsed document.
class ZOR_API xml_doc {
   public:
    xml_doc();
    ~xml_doc();
    // Returns 0, or ERR_BAD_PARAM for malformed XML.
    int read(xml_reader& reader, bool keep_whitespace, bool element_only);
    // The document node, from which absolute paths such as /plugins/plugin are found.
    xml_node get_doc_node() const;

   private:
    std::shared_ptr<pugi::xml_document> m_doc;
};

// Something that can be read as a byte stream.
class ZOR_API reader {
   public:
    virtual ~reader();
    virtual const char* data() const = 0;
    virtual size_t size() const = 0;
};

// The whole content of a file, read into memory.
class ZOR_API xml_reader : public reader {
   public:
    xml_reader();
    ~xml_reader() override;
    // Reads the file. Returns 0, or ERR_NOT_FOUND when it cannot be opened or read.
    // Only mode "r" is supported (ERR_UNSUPPORTED otherwise).
    int load_file(const char* file, const char* mode);
    // Uses the caller's text instead of a file (copied).
    int load_text(const char* text, size_t len);
    const char* data() const override;
    size_t size() const override;

   private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

/* Loadable modules */

// A loaded shared library. Not copyable; the destructor unloads.
class ZOR_API module {
   public:
    explicit module(const char* path = nullptr);  // loads path when not null
    virtual ~module();
    module(const module&) = delete;
    module& operator=(const module&) = delete;

    // Loads the module file at path (replacing a module already loaded). Returns 0, or
    // ERR_NOT_FOUND when the loader refuses it or the file is no whole shared object of
    // this machine (cut short, another architecture: checked before the loader maps it, as
    // a file cut short would fault on first use); last_error() then tells why. A file that
    // someone writes while it loads can still change under the check: load private copies.
    int load(const char* path);
    // The exported symbol of exactly that name; null when absent or nothing is loaded.
    void* get_func(const char* name) const;
    // Unloads; 0, also when nothing was loaded.
    int unload();
    bool is_valid() const { return m_handle != nullptr; }

    // The loader's own text for the last failed load on this thread ("" when none).
    static const char* last_error();
    // Checks the module file at path as load does before it maps a file, without loading
    // it. 0, or ERR_NOT_FOUND when it cannot be opened or is no whole shared object of this
    // machine; last_error() then tells why.
    static int check_file(const char* path);

   private:
    void* m_handle;
};

/* Threads */

// One thread of a `threads` table. The function it runs receives the thread and polls
// stop_requested() to learn that it should end.
class ZOR_API thread {
   public:
    using function = std::function<void(thread& self)>;
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    ~thread();  // asks for a stop and waits for the end

    // True until the function has returned.
    bool is_activated() const { return m_active.load(std::memory_order_acquire); }
    bool stop_requested() const { return m_stop.load(std::memory_order_acquire); }
    // Asks the function to end: sets the flag and calls the waker given to start, if any.
    void request_stop();
    // Waits for the function's end. 0; ERR_FAILED when called from the thread itself.
    int wait_done();

   private:
    friend class threads;
    thread(function fn, std::function<void()> waker);
    std::atomic<bool> m_active{true};
    std::atomic<bool> m_stop{false};
    std::function<void()> m_waker;
    std::thread m_thread;
};

// A table of threads with a fixed number of slots.
class ZOR_API threads {
   public:
    explicit threads(unsigned capacity = 64);
    ~threads();  // stop_all(), then waits for every thread
    threads(const threads&) = delete;
    threads& operator=(const threads&) = delete;

    // Starts fn on a new thread in the lowest free slot and returns the slot; ERR_NO_SLOT
    // when the table is full, ERR_FAILED when the system cannot start a thread. waker, when
    // given, is called by request_stop so that a thread blocked in a wait can be woken.
    int start(thread::function fn, std::function<void()> waker = nullptr);

    unsigned capacity() const { return m_capacity; }
    unsigned count() const;
    thread* get_thread(unsigned i) const;  // null for an empty slot or i out of range
    // Waits for the thread in slot i and empties the slot. 0; ERR_NOT_FOUND when empty.
    int free_thread(unsigned i);
    // Asks every thread to stop. 0.
    int stop_all();

   private:
    unsigned m_capacity;
    std::unique_ptr<thread*[]> m_slots;
};

}  // namespace vodavu

#endif  // ZOR_BASE_H
