// The rings of a shm: connection, in one process over a real memfd: frames go through
// whole and in order across the wrap, a reader with little room gets them in pieces, a
// full ring makes the writer wait and its reader ring it, the sleep flag makes the writer
// ring, and a hostile writer's every impossible state breaks the reader, never more.
#include "shm/ring.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/frame.h>

#include <cstring>
#include <string>
#include <thread>

#include "shm/shm_stream.h"

namespace zor {
namespace {

std::string command(uint32_t serial, const std::string& text) {
    std::string out;
    append_command(out, serial, 5, 6, text);
    return out;
}

struct rings {
    rings() {
        std::string err;
        EXPECT_EQ(shm_region::create(shm_ring_min, region, err), 0) << err;
        reader.open(region->to_host());
        writer.open(region->to_host());
    }
    std::unique_ptr<shm_region> region;
    shm_ring_reader reader;
    shm_ring_writer writer;
};

TEST(shm_ring, frames_pass_whole_and_in_order_across_the_wrap) {
    rings r;
    std::string sent, got;
    char buf[70000];
    // Sizes that do not divide the ring, so frames straddle its end many times over.
    for (uint32_t i = 1; i <= 400; ++i) {
        const std::string f = command(i, std::string(i * 37 % 5000, char('a' + i % 26)));
        sent += f;
        bool wake = false;
        ASSERT_EQ(r.writer.write(f.data(), f.size(), &wake), ssize_t(f.size()));
        ssize_t n = r.reader.read(buf, sizeof buf, &wake);
        ASSERT_EQ(n, ssize_t(f.size()));
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, sent);
    EXPECT_GT(r.writer.head(), 2 * shm_ring_min);  // it did wrap
}

TEST(shm_ring, a_reader_with_little_room_takes_frames_in_pieces) {
    rings r;
    const std::string frames = command(1, "") + command(2, std::string(100, 'x')) + command(3, "y");
    bool wake = false;
    ASSERT_EQ(r.writer.write(frames.data(), frames.size(), &wake), ssize_t(frames.size()));
    std::string got;
    for (size_t room : {1u, 7u, 23u, 24u, 25u, 3u, 1000u}) {
        std::string piece(room, '\0');
        ssize_t n = r.reader.read(&piece[0], room, &wake);
        ASSERT_GE(n, 0);
        got.append(piece.data(), size_t(n));
    }
    EXPECT_EQ(got, frames);
    frame_reader fr;
    EXPECT_EQ(fr.feed(got.data(), got.size()), got.size());
    frame f;
    for (uint32_t s = 1; s <= 3; ++s) {
        ASSERT_EQ(fr.next(f), 1);
        EXPECT_EQ(f.hdr.serial, s);
    }
}

// A reader that stops inside a frame leaves the tail in the memory at that frame's start:
// the writer cannot reuse those bytes, and a reader taking the ring over from there (the
// successor after a hand-over, told to drop the part taken) reads that frame whole.
TEST(shm_ring, a_reader_inside_a_frame_leaves_the_tail_at_its_start) {
    const std::string frames =
        command(1, "one") + command(2, std::string(300, 'b')) + command(3, "three");
    const size_t second = command(1, "one").size();
    const size_t third = second + command(2, std::string(300, 'b')).size();
    // Stops: in the first header, in the second header, in the second text, at its end.
    for (size_t stop : {size_t(5), second + 3, second + 40, third}) {
        SCOPED_TRACE(stop);
        rings r;
        bool wake = false;
        ASSERT_EQ(r.writer.write(frames.data(), frames.size(), &wake), ssize_t(frames.size()));
        std::string got(stop, '\0');
        ASSERT_EQ(r.reader.read(&got[0], stop, &wake), ssize_t(stop));
        const size_t start = stop < second ? 0 : second;
        const bool at_end = stop == third;
        EXPECT_EQ(r.reader.frame_taken(), at_end ? 0 : stop - start);
        const uint64_t tail = r.region->layout()->to_host.tail.load();
        EXPECT_EQ(tail, at_end ? stop : start);
        shm_ring_reader next;
        next.open(r.region->to_host(), tail);
        std::string rest(frames.size(), '\0');
        const ssize_t n = next.read(&rest[0], rest.size(), &wake);
        ASSERT_GE(n, 0) << next.why();
        rest.resize(size_t(n));
        EXPECT_EQ(got.substr(0, got.size() - r.reader.frame_taken()) + rest, frames);
    }
}

TEST(shm_ring, the_writer_takes_whole_frames_only) {
    rings r;
    const std::string one = command(1, std::string(60000, 'z'));
    std::string two = one + one + one;  // 180 KB: two fit a ring of 128 KiB, not three
    bool wake = false;
    const ssize_t n = r.writer.write(two.data(), two.size(), &wake);
    EXPECT_EQ(n, ssize_t(2 * one.size()));
    // A frame cut at the end of the bytes handed in is left for later.
    rings q;
    EXPECT_EQ(q.writer.write(one.data(), one.size() - 1, &wake), 0);
}

TEST(shm_ring, a_full_ring_says_it_waits_and_the_reader_rings) {
    rings r;
    const std::string f = command(1, std::string(40000, 'q'));
    bool wake = false;
    while (r.writer.write(f.data(), f.size(), &wake) > 0) {
    }
    EXPECT_EQ(r.region->layout()->to_host.writer_waits.load(), 1u);
    std::string buf(shm_ring_min, '\0');
    bool wake_writer = false;
    EXPECT_EQ(r.reader.read(&buf[0], buf.size(), &wake_writer), ssize_t(3 * f.size()));
    EXPECT_TRUE(wake_writer);
    EXPECT_EQ(r.writer.write(f.data(), f.size(), &wake), ssize_t(f.size()));
}

TEST(shm_ring, the_writer_rings_only_a_reader_that_sleeps) {
    rings r;
    const std::string f = command(1, "hello");
    bool wake = true;
    ASSERT_GT(r.writer.write(f.data(), f.size(), &wake), 0);
    EXPECT_FALSE(wake);  // busy: no system call
    char buf[100];
    ASSERT_GT(r.reader.read(buf, sizeof buf, &wake), 0);
    EXPECT_FALSE(r.reader.arm());  // nothing came: it may sleep
    ASSERT_GT(r.writer.write(f.data(), f.size(), &wake), 0);
    EXPECT_TRUE(wake);
    ASSERT_GT(r.writer.write(f.data(), f.size(), &wake), 0);
    EXPECT_FALSE(wake);           // rung once, not for every frame
    EXPECT_TRUE(r.reader.arm());  // frames wait: it must not sleep
}

// What a hostile peer can do to the ring the host reads: each must break that reader,
// and never make it copy past the ring or hand out bytes of a frame it did not check.
TEST(shm_ring, a_hostile_writer_breaks_only_the_reader) {
    struct row {
        const char* what;
        void (*spoil)(shm_ring_ctl& ctl, char* data, uint64_t head);
    };
    const row rows[] = {
        {"head beyond a ring",
         [](shm_ring_ctl& c, char*, uint64_t h) { c.head = h + shm_ring_min + 1; }},
        {"head backwards", [](shm_ring_ctl& c, char*, uint64_t h) { c.head = h - 1; }},
        {"head at the far end of the count",
         [](shm_ring_ctl& c, char*, uint64_t) { c.head = ~0ull; }},
        {"a header in part", [](shm_ring_ctl& c, char*, uint64_t h) { c.head = h + 10; }},
        {"wrong magic",
         [](shm_ring_ctl& c, char* d, uint64_t h) {
             std::memset(d + (h & (shm_ring_min - 1)), 0x41, MSG_HDR_SIZE);
             c.head = h + MSG_HDR_SIZE;
         }},
        {"a text longer than published",
         [](shm_ring_ctl& c, char* d, uint64_t h) {
             msg_hdr m = command_header(9, 1, 1, 5000);
             std::memcpy(d + (h & (shm_ring_min - 1)), &m, sizeof m);
             c.head = h + MSG_HDR_SIZE + 10;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rings q;
        const std::string f = command(1, "ok");
        bool wake = false;
        ASSERT_GT(q.writer.write(f.data(), f.size(), &wake), 0);
        char buf[70000];
        ASSERT_EQ(q.reader.read(buf, sizeof buf, &wake), ssize_t(f.size()));
        r.spoil(q.region->layout()->to_host, q.region->to_host().data, q.reader.tail());
        EXPECT_EQ(q.reader.read(buf, sizeof buf, &wake), -1);
        EXPECT_TRUE(q.reader.broken());
        EXPECT_FALSE(q.reader.why().empty());
        q.region->layout()->to_host.head = q.reader.tail();  // put right: still broken
        EXPECT_EQ(q.reader.read(buf, sizeof buf, &wake), -1);
    }
}

// The header is copied once: a writer that changes it after the reader took it cannot
// change what the reader hands out (the size it checked is the size it copies).
TEST(shm_ring, a_header_rewritten_after_it_was_taken_changes_nothing) {
    rings q;
    const std::string f = command(1, std::string(1000, 'k'));
    bool wake = false;
    ASSERT_GT(q.writer.write(f.data(), f.size(), &wake), 0);
    char buf[30];
    ASSERT_EQ(q.reader.read(buf, 10, &wake), 10);  // the header is taken
    msg_hdr big = command_header(1, 5, 6, 65000);
    std::memcpy(q.region->to_host().data, &big, sizeof big);
    std::string got(buf, 10);
    char rest[70000];
    ssize_t n = q.reader.read(rest, sizeof rest, &wake);
    ASSERT_EQ(n, ssize_t(f.size() - 10));
    got.append(rest, size_t(n));
    EXPECT_EQ(got, f);
}

TEST(shm_ring, the_peer_refuses_memory_that_is_not_what_the_host_said) {
    std::unique_ptr<shm_region> host, peer;
    std::string err;
    ASSERT_EQ(shm_region::create(shm_ring_min, host, err), 0) << err;
    struct row {
        size_t ring;
        int code;
    };
    const row rows[] = {
        {shm_ring_min * 2, ERR_BAD_HEADER}, {1000, ERR_BAD_HEADER}, {shm_ring_min, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.ring);
        EXPECT_EQ(shm_region::adopt(dup(host->memfd), dup(host->host_bell), dup(host->peer_bell),
                                    r.ring, peer, err),
                  r.code)
            << err;
    }
    // A plain memfd without the seal against shrinking is refused too.
    int fd = memfd_create("x", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, off_t(shm_bytes(shm_ring_min))), 0);
    EXPECT_EQ(shm_region::adopt(fd, eventfd(0, 0), eventfd(0, 0), shm_ring_min, peer, err),
              ERR_BAD_HEADER);
}

// Both sides as the connection uses them, on two threads: a blocking peer read sleeps on
// its doorbell and wakes for every answer; the socket's end reads as the end of the stream.
TEST(shm_stream, round_trips_between_two_threads_and_the_end_of_the_socket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::unique_ptr<shm_region> host_region, peer_region;
    std::string err;
    ASSERT_EQ(shm_region::create(shm_ring_min, host_region, err), 0) << err;
    ASSERT_EQ(shm_region::adopt(dup(host_region->memfd), dup(host_region->host_bell),
                                dup(host_region->peer_bell), shm_ring_min, peer_region, err),
              0)
        << err;
    shm_stream host(sv[0], shm_stream::host_side, std::move(host_region), 0);
    shm_stream peer(sv[1], shm_stream::peer_side, std::move(peer_region), 1000);
    host.set_receive_limit_ms(60000);
    peer.set_receive_limit_ms(60000);
    constexpr int rounds = 2000;
    std::thread echo([&] {
        frame_reader in;
        for (int done = 0; done < rounds;) {
            size_t avail = 0;
            char* p = in.space(avail);
            ssize_t n = host.read(p, avail, true);
            if (n <= 0) return;
            in.commit(size_t(n));
            frame f;
            while (in.next(f) == 1) {
                std::string out(f.bytes, f.length);
                while (host.write(out.data(), out.size()) < 0) {
                }
                ++done;
            }
        }
    });
    for (int i = 1; i <= rounds; ++i) {
        const std::string f = command(uint32_t(i), std::to_string(i));
        ASSERT_EQ(peer.write(f.data(), f.size()), ssize_t(f.size()));
        std::string got;
        while (got.size() < f.size()) {
            char buf[100];
            ssize_t n = peer.read(buf, sizeof buf, true);
            ASSERT_GT(n, 0) << i;
            got.append(buf, size_t(n));
        }
        ASSERT_EQ(got, f);
    }
    echo.join();
    ::close(sv[0]);
    char buf[10];
    EXPECT_EQ(peer.read(buf, sizeof buf, true), 0);
    ::close(sv[1]);
}

}  // namespace
}  // namespace zor
