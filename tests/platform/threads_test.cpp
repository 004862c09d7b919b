// Thread tables: starting, cooperative stop, wakers, collecting finished threads.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zor/base.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/recording_channel.h"

using namespace zor;
using vodavu::thread;
using vodavu::threads;

#include "support/sanitized.h"

namespace {

// Runs until asked to stop.
void run_until_stopped(thread& self) {
    while (!self.stop_requested()) std::this_thread::yield();
}

// Waits (without a time limit) until the thread's function has returned.
void await_end(const thread* t) {
    while (t->is_activated()) std::this_thread::yield();
}

}  // namespace

TEST(threads, start_fills_the_lowest_free_slot_until_the_table_is_full) {
    threads table(3);
    EXPECT_EQ(table.capacity(), 3u);
    EXPECT_EQ(table.count(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(table.start(run_until_stopped), i);
    EXPECT_EQ(table.count(), 3u);
    EXPECT_RESULT(table.start(run_until_stopped), ERR_NO_SLOT);

    table.get_thread(1)->request_stop();
    EXPECT_RESULT(table.free_thread(1), 0);
    EXPECT_EQ(table.get_thread(1), nullptr);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(table.start(run_until_stopped), 1);

    threads none(0);
    EXPECT_RESULT(none.start(run_until_stopped), ERR_NO_SLOT);
    EXPECT_EQ(none.get_thread(0), nullptr);
}

TEST(threads, stop_all_reaches_every_function_and_wait_done_joins) {
    threads table(4);
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_GE(table.start([&ended](thread& self) {
            run_until_stopped(self);
            ended.fetch_add(1);
        }),
                  0);
    }
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_NE(table.get_thread(i), nullptr);
        EXPECT_FALSE(table.get_thread(i)->stop_requested());
        EXPECT_TRUE(table.get_thread(i)->is_activated());
    }
    EXPECT_RESULT(table.stop_all(), 0);
    for (unsigned i = 0; i < 4; ++i) {
        thread* t = table.get_thread(i);
        EXPECT_TRUE(t->stop_requested());
        EXPECT_RESULT(t->wait_done(), 0);
        EXPECT_FALSE(t->is_activated());
        EXPECT_RESULT(t->wait_done(), 0);  // again: already joined
    }
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(table.count(), 4u);  // waiting does not empty the slots
}

// Threads that stop their own table the moment they run, while the owner is still filling
// slots: stop_all reads slots that start is writing (ThreadSanitizer's finding in the host,
// whose loop thread stops the process on a client's request).
TEST(threads, a_thread_may_stop_its_table_while_the_owner_starts_more) {
    threads table(8);
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_GE(table.start([&table, &ended](thread& self) {
            table.stop_all();
            run_until_stopped(self);  // a stop that came before its slot was filled missed it
            ended.fetch_add(1);
        }),
                  0);
    }
    EXPECT_RESULT(table.stop_all(), 0);
    for (unsigned i = 0; i < 8; ++i) EXPECT_RESULT(table.get_thread(i)->wait_done(), 0);
    EXPECT_EQ(ended.load(), 8);
}

// What the function wrote before it returned is visible once is_activated is false.
TEST(threads, is_activated_turns_false_after_the_function_returned) {
    threads table;
    int result = 0;  // plain: ordered by is_activated alone
    int slot = table.start([&result](thread&) { result = 1234; });
    ASSERT_GE(slot, 0);
    await_end(table.get_thread(slot));
    EXPECT_EQ(result, 1234);
    EXPECT_RESULT(table.free_thread(slot), 0);
}

TEST(threads, free_thread_reports_empty_and_out_of_range_slots) {
    threads table(2);
    const unsigned slots[] = {0, 1, 2, 1000};
    for (unsigned i : slots) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.get_thread(i), nullptr);
        EXPECT_RESULT(table.free_thread(i), ERR_NOT_FOUND);
    }
}

// The collection walk a runtime makes after a stop: finished threads are waited for and
// freed; one still running keeps its slot and is counted.
TEST(threads, finished_threads_are_collected_and_running_ones_stay) {
    threads table(8);
    std::atomic<bool> release{false};
    for (int i = 0; i < 5; ++i) ASSERT_GE(table.start([](thread&) {}), 0);
    int stubborn = table.start([&release](thread&) {
        while (!release.load()) std::this_thread::yield();  // ignores the stop request
    });
    ASSERT_GE(stubborn, 0);
    table.stop_all();
    for (unsigned i = 0; i < 5; ++i) await_end(table.get_thread(i));

    for (unsigned i = 0; i < table.capacity(); ++i) {
        thread* t = table.get_thread(i);
        if (t != nullptr && !t->is_activated()) {
            EXPECT_RESULT(t->wait_done(), 0);
            EXPECT_RESULT(table.free_thread(i), 0);
        }
    }
    EXPECT_EQ(table.count(), 1u);
    EXPECT_NE(table.get_thread(stubborn), nullptr);
    release = true;
}

// A thread blocked in epoll_wait is woken through an eventfd by the waker.
TEST(threads, stop_all_calls_the_waker_of_a_blocked_thread) {
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = efd;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev), 0);

    std::atomic<int> wakes{0};
    std::atomic<bool> woken_by_event{false};
    threads table;
    int slot = table.start(
        [ep, &woken_by_event](thread&) {
            // Blocks whether or not the stop was already asked for: only the eventfd ends
            // the wait (the limit merely keeps a broken waker from hanging the test).
            epoll_event got{};
            woken_by_event = epoll_wait(ep, &got, 1, 60000) == 1;
        },
        [efd, &wakes] {
            wakes.fetch_add(1);
            uint64_t one = 1;
            ssize_t n = write(efd, &one, sizeof one);
            (void)n;
        });
    ASSERT_GE(slot, 0);
    EXPECT_RESULT(table.stop_all(), 0);
    EXPECT_RESULT(table.get_thread(slot)->wait_done(), 0);
    EXPECT_TRUE(woken_by_event.load());
    EXPECT_EQ(wakes.load(), 1);

    // A thread that has ended is not woken again.
    table.stop_all();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_RESULT(table.free_thread(slot), 0);
    close(ep);
    close(efd);
}

TEST(threads, exceptions_in_a_thread_end_only_that_thread) {
    threads table;
    int a = table.start([](thread&) { throw std::runtime_error("from a table thread"); });
    int b = table.start([](thread&) { throw 7; });
    int c = table.start({});  // no function at all
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    for (int slot : {a, b, c}) {
        SCOPED_TRACE(slot);
        EXPECT_RESULT(table.get_thread(slot)->wait_done(), 0);
        EXPECT_FALSE(table.get_thread(slot)->is_activated());
        EXPECT_RESULT(table.free_thread(slot), 0);
    }
    EXPECT_EQ(table.count(), 0u);

    // A waker that throws still leaves the stop flag set.
    int d = table.start(run_until_stopped, [] { throw std::runtime_error("waker"); });
    ASSERT_GE(d, 0);
    table.stop_all();
    EXPECT_RESULT(table.get_thread(d)->wait_done(), 0);
}

TEST(threads, a_thread_cannot_wait_for_or_free_itself) {
    threads table;
    std::atomic<int> own_wait{0}, own_free{0};
    std::atomic<bool> go{false};
    int slot = table.start([&](thread& self) {
        while (!go.load()) std::this_thread::yield();
        own_wait = self.wait_done();
        own_free = table.free_thread(0);
    });
    ASSERT_EQ(slot, 0);
    go = true;
    EXPECT_RESULT(table.get_thread(0)->wait_done(), 0);
    EXPECT_RESULT(own_wait.load(), ERR_FAILED);
    EXPECT_RESULT(own_free.load(), ERR_FAILED);
    EXPECT_NE(table.get_thread(0), nullptr);
}

TEST(threads, destroying_the_table_stops_and_joins_its_threads) {
    std::atomic<int> ended{0};
    {
        threads table;
        for (int i = 0; i < 3; ++i) {
            ASSERT_GE(table.start([&ended](thread& self) {
                run_until_stopped(self);
                ended.fetch_add(1);
            }),
                      0);
        }
    }
    EXPECT_EQ(ended.load(), 3);
}

#ifndef ZOR_TEST_SANITIZED
namespace {

// Runs in a child process: with the address space limited to what is in use plus 4 MiB,
// no thread stack can be mapped. The exit code tells what start returned.
int start_without_memory() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    threads table(4);
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (4u << 20);
    struct rlimit rl = {limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) return 3;
    int r = table.start(run_until_stopped);
    if (r >= 0) return 1;
    return r == ERR_FAILED && table.count() == 0 ? 0 : 2;
}

}  // namespace
#endif

TEST(threads, start_reports_failed_when_no_thread_can_be_made) {
#ifdef ZOR_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers need the address space this test takes away";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(start_without_memory()), ::testing::ExitedWithCode(0), "");
#endif
}
