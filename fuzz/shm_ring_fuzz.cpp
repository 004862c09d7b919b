// The reader of a shared ring under a writer that can put anything in it: the input is a
// program of steps (publish a head, write bytes anywhere in the ring, read with a room of
// some size). Whatever the steps, a read copies at most its room, never past the ring,
// and every byte it hands out continues a stream of whole, checked frames: fed to the
// frame reader, that stream never fails its magic; the tail it publishes stays at the
// start of the frame it is in. Once broken, the reader stays broken.
#include <zor/frame.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "shm/ring.h"

using namespace zor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small ring, so that the steps reach its wrap and its limits quickly; the reader
    // works with the size it is given, as with the one the sides agreed.
    constexpr size_t ring_size = 8192;
    static shm_ring_ctl* ctl = new shm_ring_ctl();
    static char* ring = static_cast<char*>(std::calloc(1, ring_size));
    static std::vector<char> out(70000);
    ctl->head = 0;
    ctl->tail = 0;
    ctl->reader_sleeps = 0;
    ctl->writer_waits = 0;
    std::memset(ring, 0, ring_size);
    shm_ring_reader reader;
    reader.open({ctl, ring, ring_size});
    frame_reader frames;
    size_t at = 0;
    auto take = [&](size_t n) -> const uint8_t* {
        if (size - at < n) return nullptr;
        const uint8_t* p = data + at;
        at += n;
        return p;
    };
    bool was_broken = false;
    while (const uint8_t* op = take(1)) {
        switch (*op % 4) {
            case 0: {  // publish a head near the reader's tail, or anywhere
                const uint8_t* p = take(4);
                if (!p) return 0;
                int32_t delta;
                std::memcpy(&delta, p, 4);
                ctl->head = reader.tail() + static_cast<uint64_t>(static_cast<int64_t>(delta));
                break;
            }
            case 1: {  // write bytes at an offset of the ring
                const uint8_t* p = take(3);
                if (!p) return 0;
                const size_t off =
                    (size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16) % ring_size;
                const uint8_t* lp = take(1);
                if (!lp) return 0;
                size_t len = *lp;
                if (len > size - at) len = size - at;
                for (size_t i = 0; i < len; ++i) ring[(off + i) % ring_size] = char(data[at + i]);
                at += len;
                break;
            }
            case 2: {  // a whole, honest frame at the head, published
                const uint8_t* p = take(2);
                if (!p) return 0;
                std::string f;
                append_command(f, 1, 2, 3, std::string(p[0] | (p[1] & 0x0f) << 8, 'x'));
                const uint64_t h = ctl->head.load();
                for (size_t i = 0; i < f.size(); ++i) ring[(h + i) % ring_size] = f[i];
                ctl->head = h + f.size();
                break;
            }
            case 3: {  // read with a room of 1 to 65536 bytes
                const uint8_t* p = take(2);
                if (!p) return 0;
                const size_t room = 1 + (size_t(p[0]) | size_t(p[1]) << 8);
                bool wake = false;
                const ssize_t n = reader.read(out.data(), room, &wake);
                if (n < 0) {
                    if (!reader.broken()) std::abort();
                    was_broken = true;
                    break;
                }
                if (was_broken || static_cast<size_t>(n) > room) std::abort();
                for (size_t fed = 0; fed < size_t(n);) {
                    const size_t k = frames.feed(out.data() + fed, size_t(n) - fed);
                    fed += k;
                    frame f;
                    int r;
                    while ((r = frames.next(f)) == 1) {
                    }
                    if (r < 0) std::abort();  // a byte handed out that no checked frame holds
                    if (k == 0) std::abort();
                }
                // What it took of the frame it is in is what waits for the rest of that
                // frame; the tail in the memory stays at that frame's start until then.
                if (frames.buffered() != reader.frame_taken()) std::abort();
                if ((reader.frame_taken() == 0) != (ctl->tail.load() == reader.tail()))
                    std::abort();
                if (reader.tail() - ctl->tail.load() > max_frame) std::abort();
                break;
            }
        }
    }
    return 0;
}
