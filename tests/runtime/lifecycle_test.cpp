// The runtime's lifecycle: the order of its steps, the early exits, the stop from another
// thread and the collection of the thread table.
#include <gtest/gtest.h>
#include <zor/runtime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_channel.h"

namespace {

using zor::ERR_FAILED;

// A runtime whose steps record themselves and return what the test sets. The running step
// either returns its set code or, with use_default_running, runs the default wait.
class recording_core : public zor::zorcore {
   public:
    int init_result = 0;
    int startup_result = 0;
    int running_result = 0;
    int cleanup_result = 0;
    bool use_default_running = false;
    // Runs inside sys_startup, after it has been recorded.
    std::function<void(recording_core&)> on_startup;

    int sys_init() override {
        note("init");
        return init_result;
    }
    int sys_startup() override {
        note("startup");
        if (on_startup) on_startup(*this);
        return startup_result;
    }
    int sys_running() override {
        note("running");
        if (use_default_running) {
            const int r = zorcore::sys_running();
            note("running returned");
            return r;
        }
        return running_result;
    }
    int sys_cleanup() override {
        note("cleanup");
        return cleanup_result;
    }
    // Recorded before the flag is set, so "stop" always precedes what the stop ends.
    int sys_stop() override {
        note("stop");
        return zorcore::sys_stop();
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

   private:
    void note(const char* e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace_back(e);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

using events = std::vector<std::string>;

TEST(zorcore, steps_run_in_order_and_stop_at_the_first_failure) {
    struct row {
        const char* what;
        int init, startup, running, cleanup;
        int result;
        events order;
    };
    const int e1 = zor::ERR_BAD_PARAM, e2 = zor::ERR_NOT_FOUND, e3 = zor::ERR_EXISTS;
    const row rows[] = {
        {"all succeed", 0, 0, 0, 0, 0, {"init", "startup", "running", "cleanup"}},
        {"positive results pass", 3, 4, 5, 7, 7, {"init", "startup", "running", "cleanup"}},
        {"init fails", e1, 0, 0, e3, e1, {"init", "cleanup"}},
        {"startup fails", 0, e2, 0, e3, e2, {"init", "startup", "cleanup"}},
        {"running fails", 0, 0, e1, e3, e1, {"init", "startup", "running", "cleanup"}},
        {"cleanup fails after success", 0, 0, 0, e3, e3, {"init", "startup", "running", "cleanup"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        recording_core rt;
        rt.init_result = r.init;
        rt.startup_result = r.startup;
        rt.running_result = r.running;
        rt.cleanup_result = r.cleanup;
        EXPECT_RESULT(rt.sys_main(), r.result);
        EXPECT_EQ(rt.events(), r.order);
    }
}

TEST(zorcore, a_new_runtime_holds_the_meta_interface_and_is_not_stopped) {
    zor::zorcore rt;
    EXPECT_FALSE(rt.sys_enable_exit());
    EXPECT_EQ(rt.get_dispatcher().get_handler_count(), 1u);
    EXPECT_EQ(rt.get_dispatcher().get_handler_type("meta"), 1);
    EXPECT_EQ(rt.get_plugins().count(), 0u);
    EXPECT_EQ(rt.get_threads().count(), 0u);
}

TEST(zorcore, default_steps_with_a_stop_before_main_return_zero) {
    zor::zorcore rt;
    EXPECT_EQ(rt.sys_init(), 0);
    EXPECT_EQ(rt.sys_startup(), 0);
    EXPECT_EQ(rt.sys_cleanup(), 0);
    EXPECT_EQ(rt.sys_stop(), 0);
    EXPECT_TRUE(rt.sys_enable_exit());
    EXPECT_EQ(rt.sys_main(), 0);
    // The flag is never cleared: a second run passes straight through again.
    EXPECT_TRUE(rt.sys_enable_exit());
    EXPECT_EQ(rt.sys_main(), 0);
}

TEST(zorcore, stop_before_main_runs_every_step_once) {
    recording_core rt;
    rt.use_default_running = true;
    EXPECT_EQ(rt.sys_stop(), 0);
    EXPECT_EQ(rt.sys_main(), 0);
    EXPECT_EQ(rt.events(),
              (events{"stop", "init", "startup", "running", "running returned", "cleanup"}));
}

TEST(zorcore, stop_from_another_thread_ends_the_running_step) {
    recording_core rt;
    rt.use_default_running = true;
    std::thread stopper;
    // Started from inside the lifecycle; it stops once main is in its running step (which
    // waits for that stop), not in the gap between startup and running.
    rt.on_startup = [&stopper](recording_core& core) {
        stopper = std::thread([&core] {
            for (;;) {
                const events seen = core.events();
                if (std::find(seen.begin(), seen.end(), "running") != seen.end()) break;
                std::this_thread::yield();
            }
            core.sys_stop();
        });
    };
    EXPECT_EQ(rt.sys_main(), 0);
    stopper.join();
    EXPECT_EQ(rt.events(),
              (events{"init", "startup", "running", "stop", "running returned", "cleanup"}));
}

// Waits, without a time limit, until the thread in slot i has finished its work.
void wait_until_finished(vodavu::threads& table, unsigned i) {
    while (vodavu::thread* t = table.get_thread(i)) {
        if (!t->is_activated()) return;
        std::this_thread::yield();
    }
}

TEST(zorcore, running_collects_finished_threads) {
    zor::zorcore rt;
    vodavu::threads& table = rt.get_threads();
    // Two threads that end when asked to stop, woken by the waker.
    std::mutex m;
    std::condition_variable cv;
    auto until_stopped = [&](vodavu::thread& self) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return self.stop_requested(); });
    };
    auto wake = [&] {
        std::lock_guard<std::mutex> lock(m);
        cv.notify_all();
    };
    const int a = table.start(until_stopped, wake);
    const int b = table.start(until_stopped, wake);
    // One that has already ended on its own.
    const int c = table.start([](vodavu::thread&) {});
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    wait_until_finished(table, c);
    ASSERT_EQ(table.count(), 3u);

    rt.sys_stop();
    EXPECT_EQ(rt.zor_running(), 0);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.get_thread(a), nullptr);
    EXPECT_EQ(table.get_thread(c), nullptr);
}

TEST(zorcore, a_thread_that_ignores_the_stop_fails_the_run_and_stays) {
    recording_core rt;
    rt.use_default_running = true;
    vodavu::threads& table = rt.get_threads();
    std::atomic<bool> release{false};
    const int stubborn = table.start([&release](vodavu::thread&) {
        while (!release.load()) std::this_thread::yield();
    });
    const int obedient = table.start([](vodavu::thread& self) {
        while (!self.stop_requested()) std::this_thread::yield();
    });
    ASSERT_GE(stubborn, 0);
    ASSERT_GE(obedient, 0);

    rt.sys_stop();
    wait_until_finished(table, obedient);
    EXPECT_RESULT(rt.sys_main(), ERR_FAILED);
    EXPECT_EQ(rt.events(),
              (events{"stop", "init", "startup", "running", "running returned", "cleanup"}));
    // The stubborn thread was neither waited for nor freed; the finished one was.
    EXPECT_EQ(table.count(), 1u);
    ASSERT_NE(table.get_thread(stubborn), nullptr);
    EXPECT_TRUE(table.get_thread(stubborn)->is_activated());
    EXPECT_EQ(table.get_thread(obedient), nullptr);

    // Once it has ended, the next run collects it.
    release.store(true);
    wait_until_finished(table, stubborn);
    EXPECT_EQ(rt.zor_running(), 0);
    EXPECT_EQ(table.count(), 0u);
}

}  // namespace
