// The shared-memory stream (shm/shm_stream.h): the memfd and its doorbells, descriptor
// passing, and reads and writes through the rings.
#include "shm/shm_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "shm/spin_slots.h"

namespace zor {

namespace {

// Deadlines are built on the monotonic clock, so a change of the wall clock cannot stretch or cut
// a wait. The seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// On other processors this is empty, and the spin loop still works because its condition reads the
// ring and the clock on each round.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Skipping negative values lets a half-built region be destroyed, and storing -1 makes a second
// call do nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

/* The region */

shm_region::~shm_region() {
    // A null base means nothing is mapped; create and adopt turn MAP_FAILED back into null to keep
    // that true.
    if (base) munmap(base, bytes);
    close_fd(memfd);
    close_fd(host_bell);
    close_fd(peer_bell);
}

shm_ring_view shm_region::to_host() const {
    return {&layout()->to_host, static_cast<char*>(base) + shm_ctl_bytes, ring_size};
}

// The data of this ring follows that of to_host: for ring size R, to_host starts at shm_ctl_bytes
// and to_peer at shm_ctl_bytes + R. The size comes from this object's own field, not from the copy
// in shared memory, which the other process can write.
shm_ring_view shm_region::to_peer() const {
    return {&layout()->to_peer, static_cast<char*>(base) + shm_ctl_bytes + ring_size, ring_size};
}

// Until the last step the region belongs to r, so each early return unmaps and closes whatever
// exists by then, and out is set only on success.
int shm_region::create(size_t ring_size, std::unique_ptr<shm_region>& out, std::string& err) {
    if (!shm_ring_size_ok(ring_size)) {
        err = "a ring size must be a power of two from " + std::to_string(shm_ring_min) + " to " +
              std::to_string(shm_ring_max) + " bytes";
        return ERR_BAD_PARAM;
    }
    std::unique_ptr<shm_region> r(new (std::nothrow) shm_region());
    if (!r) {
        err = "no memory";
        return ERR_FAILED;
    }
    // It reads errno, so call it before anything else can change that value.
    auto fail = [&](const char* what) {
        err = std::string(what) + ": " + std::strerror(errno);
        return ERR_FAILED;
    };
    // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below, and adopt turns
    // away memory that lacks the shrink seal.
    r->memfd = memfd_create("zor-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (r->memfd < 0) return fail("cannot create the shared memory");
    r->bytes = shm_bytes(ring_size);
    r->ring_size = ring_size;
    // The size must be set before sealing, because F_SEAL_GROW would forbid this call.
    if (ftruncate(r->memfd, static_cast<off_t>(r->bytes)) != 0)
        return fail("cannot size the shared memory");
    // The peer cannot shrink it under the host (a mapping past the end would fault).
    fcntl(r->memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    r->base = mmap(nullptr, r->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, r->memfd, 0);
    if (r->base == MAP_FAILED) {
        r->base = nullptr;
        return fail("cannot map the shared memory");
    }
    // Non-blocking, so that draining a bell nobody rang returns at once instead of hanging the
    // thread.
    r->host_bell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    r->peer_bell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (r->host_bell < 0 || r->peer_bell < 0) return fail("cannot create a doorbell");
    shm_layout* l = r->layout();
    // A new memfd reads as zeros, so only these header fields need writing; the ring positions
    // already stand at 0, the constructor's default start.
    l->magic = shm_magic;
    l->version = shm_version;
    l->ring_size = static_cast<uint32_t>(ring_size);
    out = std::move(r);
    return 0;
}

int shm_region::adopt(int memfd, int host_bell, int peer_bell, size_t ring_size,
                      std::unique_ptr<shm_region>& out, std::string& err) {
    std::unique_ptr<shm_region> r(new (std::nothrow) shm_region());
    // No region exists yet to own the descriptors, so they are closed by hand; once they are
    // stored in r, its destructor does it on each failing path.
    if (!r) {
        if (memfd >= 0) ::close(memfd);
        if (host_bell >= 0) ::close(host_bell);
        if (peer_bell >= 0) ::close(peer_bell);
        err = "no memory";
        return ERR_FAILED;
    }
    r->memfd = memfd;
    r->host_bell = host_bell;
    r->peer_bell = peer_bell;
    if (!shm_ring_size_ok(ring_size)) {
        err = "the host named a ring size of " + std::to_string(ring_size) + " bytes";
        return ERR_BAD_HEADER;
    }
    struct stat st {};
    // Sealed against shrinking, so that a mapping never runs past the end of the memory.
    const int seals = fcntl(memfd, F_GET_SEALS);
    // A failed F_GET_SEALS gives -1, which has all bits set and would pass the mask test, hence
    // the separate test for a negative value. All this comes before mmap, so memory of the wrong
    // size is never mapped.
    if (fstat(memfd, &st) != 0 || static_cast<uint64_t>(st.st_size) != shm_bytes(ring_size) ||
        seals < 0 || !(seals & F_SEAL_SHRINK)) {
        err = "the shared memory is not what the host said";
        return ERR_BAD_HEADER;
    }
    r->bytes = shm_bytes(ring_size);
    r->ring_size = ring_size;
    r->base = mmap(nullptr, r->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (r->base == MAP_FAILED) {
        r->base = nullptr;
        err = std::string("cannot map the shared memory: ") + std::strerror(errno);
        return ERR_FAILED;
    }
    const shm_layout* l = r->layout();
    if (l->magic != shm_magic || l->version != shm_version || l->ring_size != ring_size) {
        err = "the shared memory is not what the host said";
        return ERR_BAD_HEADER;
    }
    out = std::move(r);
    return 0;
}

int shm_region::resume(int memfd, int host_bell, int peer_bell, std::unique_ptr<shm_region>& out,
                       std::string& err) {
    struct stat st {};
    size_t ring_size = 0;
    // The size must exceed the control part before it is subtracted, or the unsigned result would
    // wrap. Otherwise ring_size stays 0, which is no power of two. A remainder lost in the halving
    // is caught when adopt compares the exact size.
    if (memfd >= 0 && fstat(memfd, &st) == 0 && st.st_size > 0 &&
        static_cast<uint64_t>(st.st_size) > shm_ctl_bytes)
        ring_size = (static_cast<size_t>(st.st_size) - shm_ctl_bytes) / 2;
    // A size that is no ring's is refused by adopt, which closes the descriptors.
    return adopt(memfd, host_bell, peer_bell, ring_size, out, err);
}

// An eventfd adds up what is written, so several rings before a drain become one wake-up.
void ring_bell(int fd) {
    const uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
}

void drain_bell(int fd) {
    uint64_t v;
    ssize_t r = ::read(fd, &v, sizeof v);
    (void)r;
}

/* Descriptor passing */

ssize_t send_with_fds(int sock, const char* data, size_t len, const int* fds, int nfds) {
    constexpr int max_fds = 8;
    // This bound keeps the copy of the descriptors inside the control buffer, which has room for
    // max_fds.
    if (nfds < 0 || nfds > max_fds) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<char*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)];
    if (nfds > 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        // The total length includes the trailing padding, cmsg_len does not. With three 4-byte
        // descriptors on 64-bit Linux, CMSG_SPACE is 32 and CMSG_LEN is 28.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * nfds);
    }
    ssize_t r;
    do {
        r = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t receive_with_fds(int sock, char* data, size_t len, int* fds, int max_fds, int& nfds) {
    nfds = 0;
    iovec iov{data, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for eight descriptors, the most that send_with_fds attaches.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r;
    do {
        r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return r;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        // Undoes CMSG_LEN: on 64-bit Linux a cmsg_len of 28 less the 16 of the header leaves 12
        // bytes, so 3 descriptors.
        const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            // The kernel has already installed each received descriptor in this process, so one
            // that does not fit must be closed or it would leak.
            if (nfds < max_fds) {
                fds[nfds++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) {
        // Some were cut off: what came cannot be matched to what was meant.
        for (int i = 0; i < nfds; ++i) ::close(fds[i]);
        nfds = 0;
        errno = EPROTO;
        return -1;
    }
    return r;
}

/* The stream */

shm_stream::shm_stream(int sock, side_t side, std::unique_ptr<shm_region> region, unsigned spin_ns,
                       uint64_t start_in, uint64_t start_out)
    : stream(sock), m_side(side), m_region(std::move(region)), m_spin_ns(spin_ns) {
    // The sides cross over: what one reads the other writes, so each ring has one reader and one
    // writer.
    if (side == host_side) {
        m_in.open(m_region->to_host(), start_in);
        m_out.open(m_region->to_peer(), start_out);
    } else {
        m_in.open(m_region->to_peer(), start_in);
        m_out.open(m_region->to_host(), start_out);
        // One descriptor for a program's poll: the doorbell or the socket.
        m_wait_fd = epoll_create1(EPOLL_CLOEXEC);
        if (m_wait_fd >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            // If either cannot be added the whole set is dropped, since a set watching just one
            // would miss the other's events. wait_fd() is then -1; blocking reads still work, as
            // they poll both descriptors directly.
            if (epoll_ctl(m_wait_fd, EPOLL_CTL_ADD, m_region->peer_bell, &ev) != 0 ||
                epoll_ctl(m_wait_fd, EPOLL_CTL_ADD, sock, &ev) != 0)
                close_fd(m_wait_fd);
        }
    }
}

shm_stream::~shm_stream() { close_fd(m_wait_fd); }

std::unique_ptr<shm_stream> shm_stream::resume_host(int sock, std::unique_ptr<shm_region> region,
                                                    unsigned spin_ns) {
    const shm_layout* l = region->layout();
    // The host reads to_host, so its place there is the tail, and it writes to_peer, so its place
    // there is the head. Both are loaded before the region is moved away. The result is null when
    // memory runs out.
    const uint64_t in = l->to_host.tail.load(std::memory_order_acquire);
    const uint64_t out = l->to_peer.head.load(std::memory_order_acquire);
    return std::unique_ptr<shm_stream>(
        new (std::nothrow) shm_stream(sock, host_side, std::move(region), spin_ns, in, out));
}

void shm_stream::give_up_descriptors(int& memfd, int& host_bell, int& peer_bell) {
    memfd = m_region->memfd;
    host_bell = m_region->host_bell;
    peer_bell = m_region->peer_bell;
    // With -1 stored, the region's destructor leaves the descriptors open for their new holder;
    // the mapping stays until this stream goes.
    m_region->memfd = m_region->host_bell = m_region->peer_bell = -1;
    m_closed = true;
}

int shm_stream::bell() const {
    return m_side == host_side ? m_region->host_bell : m_region->peer_bell;
}

// Called once the ring was found empty. Peeking leaves the socket as it was, and MSG_DONTWAIT
// keeps the call from blocking whatever the socket's mode.
ssize_t shm_stream::check_socket() {
    char c;
    ssize_t r;
    do {
        r = ::recv(m_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (r > 0) {
        m_error = "bytes came on the socket of a shared-memory connection";
        errno = EPROTO;
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_read_waits = wait_readable;
        return -1;
    }
    return -1;  // the socket failed: errno says how
}

ssize_t shm_stream::take(char* p, size_t n) {
    bool wake = false;
    const ssize_t r = m_in.read(p, n, &wake);
    if (wake) ring_bell(other_bell());
    if (r < 0) {
        m_error = "the shared ring is broken: " + m_in.why();
        errno = EPROTO;
    }
    return r;
}

ssize_t shm_stream::read(char* p, size_t n, bool block) {
    if (m_closed) {
        errno = EBADF;
        return -1;
    }
    m_read_waits = wait_none;
    ssize_t r = take(p, n);
    // Nonzero is either bytes or a broken ring; only an empty ring goes on to ask the socket, so
    // frames left by a departed peer come out before the end is reported.
    if (r != 0) return r;
    if (!block) return check_socket();
    // Watch the ring for a while: a peer that answers within it costs no system call.
    {
        // The inner block gives the slot back before the thread sleeps, so sleepers do not count
        // as spinners. Without a grant spin_end is 0, which is already past, and the loop stops at
        // once.
        const spin_slot slot;
        const int64_t spin_end = slot.granted() ? now_ns() + m_spin_ns : 0;
        while (!m_in.has_input() && now_ns() < spin_end) cpu_relax();
    }
    if (m_in.has_input()) return take(p, n);
    // The limit counts from the end of the spin. Zero or less means none: limit_end stays 0 and
    // poll gets -1, which waits without end.
    const int64_t limit_end = m_limit_ms > 0 ? now_ns() + m_limit_ms * 1000000 : 0;
    for (;;) {
        // Arming before poll closes the gap between finding the ring empty and falling asleep: a
        // frame written in that gap is reported here instead of being slept through.
        if (m_in.arm()) {  // a frame came while it said it sleeps
            m_in.disarm();
            return take(p, n);
        }
        int64_t left_ms = -1;
        if (limit_end) {
            // Rounded up, so a remainder under a millisecond still sleeps: 1500000 ns gives 2 ms
            // and 1 ns gives 1 ms, while exactly 0 gives 0 and ends the wait.
            left_ms = (limit_end - now_ns() + 999999) / 1000000;
            if (left_ms <= 0) {
                m_in.disarm();
                m_read_waits = wait_readable;
                errno = EAGAIN;
                return -1;
            }
            // Capped at an hour so that the value fits poll's int; the loop then works out the
            // rest again.
            if (left_ms > 3600000) left_ms = 3600000;
        }
        pollfd fds[2] = {{bell(), POLLIN, 0}, {m_fd, POLLIN, 0}};
        const int pr = ::poll(fds, 2, static_cast<int>(left_ms));
        if (pr < 0 && errno != EINTR) return -1;
        // Drain before reading the ring: a bell rung after this point stays pending for the next
        // poll, whereas draining after the read could swallow the ring for a frame not yet seen.
        if (pr > 0 && (fds[0].revents & POLLIN)) drain_bell(bell());
        m_in.disarm();
        r = take(p, n);  // what was sent before an end is still handed out
        if (r != 0) return r;
        // POLLHUP and POLLERR are reported without being asked for. A signal or a timeout skips
        // this and goes round again, where the limit is checked.
        if (pr > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return check_socket();
    }
}

ssize_t shm_stream::write(const char* p, size_t n) {
    if (m_closed) {
        errno = EPIPE;
        return -1;
    }
    bool wake = false;
    ssize_t r = m_out.write(p, n, &wake);
    if (wake) ring_bell(other_bell());
    if (r < 0) {
        m_error = "the shared ring is broken: " + m_out.why();
        errno = EPROTO;
        return -1;
    }
    // The wait is for readable although this is a write, because room is announced by a doorbell,
    // which turns readable; the socket's own writability says nothing about the ring.
    if (r == 0) {
        // Full: the reader rings this side's doorbell once it took some.
        m_write_waits = wait_readable;
        errno = EAGAIN;
        return -1;
    }
    m_write_waits = wait_none;
    return r;
}

}  // namespace zor
