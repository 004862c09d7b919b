// The framing reader fed an arbitrary byte stream in arbitrary pieces.
//
// Input: byte 0 picks the piece sizes, the rest is the stream. Every message handed out
// must lie inside the buffer with its text terminated within it; a stream the reader
// cannot take further must be one it has declared bad.
#include <zor/frame.h>
#include <zor/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Takes every whole message out; returns false once the stream is bad.
bool drain(zor::frame_reader& reader) {
    zor::frame f;
    for (;;) {
        int r = reader.next(f);
        if (r == 0) return true;
        if (r == zor::ERR_BAD_HEADER) {
            check(reader.next(f) == zor::ERR_BAD_HEADER);  // bad for good
            return false;
        }
        check(r == 1);
        check(f.hdr.magic == MSG_MAGIC);
        check(f.length == zor::MSG_HDR_SIZE + f.hdr.size);
        check(std::memcmp(f.bytes, &f.hdr, sizeof f.hdr) == 0);
        if (f.hdr.size == 0) {
            check(f.text[0] == '\0');
        } else {
            check(f.text == f.bytes + zor::MSG_HDR_SIZE);
            check(std::memchr(f.text, '\0', f.hdr.size) != nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static zor::buffer_pool pool(2);
    const unsigned mode = data[0];
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    // Piece sizes: 1, 2, 3, ... up to a bound chosen by the mode, or everything at once.
    const size_t bound = (mode & 0x3F) + 1;
    const bool use_pool = (mode & 0x40) != 0;
    const bool through_space = (mode & 0x80) != 0;

    zor::frame_reader reader(use_pool ? &pool : nullptr);
    size_t piece = 1;
    bool good = true;
    while (left > 0 && good) {
        size_t n = bound == 64 ? left : (piece <= left ? piece : left);
        piece = piece % bound + 1;
        size_t taken;
        if (through_space) {
            size_t avail = 0;
            char* room = reader.space(avail);
            check(room != nullptr);
            taken = n < avail ? n : avail;
            std::memcpy(room, p, taken);
            reader.commit(taken);
        } else {
            taken = reader.feed(p, n);
        }
        p += taken;
        left -= taken;
        good = drain(reader);
        // The reader refuses bytes only while it holds whole messages, which drain took.
        if (good && taken == 0) check(false);
        reader.release_if_empty();
        if (reader.buffered() == 0) check(!reader.holds_block());
    }
    return 0;
}
