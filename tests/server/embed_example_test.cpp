// The example program that embeds the server, run as its users run it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

namespace {

using namespace zor_host_test;

TEST(embed_example, serves_its_interface_answers_errors_and_stops_on_a_signal) {
    temp_dir dir;
    const std::string path = dir.path() + "/clock.sock";
    host_process program(EMBED_SERVER_PATH);
    ASSERT_TRUE(program.start({"unix:" + path}));
    client c = client::local(path);
    ASSERT_TRUE(c.ok());
    // findi, then the method by id: what any client does.
    reply r;
    ASSERT_TRUE(c.send(command(1, 3, 1, "name=clock;")));
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.text, "ifid=2;");
    struct row {
        const char* text;
        int hret;
        const char* answer;
    };
    const row rows[] = {
        {"name=Ada;", 0, "text=\"hello, Ada\";"},
        {"name=\"A, B\";", 0, "text=\"hello, A, B\";"},
        {"x=1;", zor::ERR_BAD_PARAM, ""},
        {nullptr, zor::ERR_BAD_PARAM, ""},
    };
    uint32_t serial = 10;
    for (const row& w : rows) {
        SCOPED_TRACE(w.text ? w.text : "(no text)");
        ASSERT_TRUE(c.send(command(2, 2, ++serial, w.text)));
        ASSERT_TRUE(c.receive(r));
        EXPECT_EQ(r.hdr.reply, serial);
        EXPECT_EQ(r.hdr.hret, w.hret);
        EXPECT_EQ(r.text, w.answer);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(5000), 0);
    EXPECT_TRUE(c.closed_within(2000));
}

// The stop signal comes while clients keep every loop busy: it is read from the loop's
// signal descriptor like any other event, and the program ends at once.
TEST(embed_example, stops_on_sigterm_and_sigint_while_clients_keep_it_busy) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        temp_dir dir;
        const std::string path = dir.path() + "/clock.sock";
        host_process program(EMBED_SERVER_PATH);
        ASSERT_TRUE(program.start({"unix:" + path}));
        std::atomic<long> answered{0};
        std::vector<std::thread> busy;
        for (int i = 0; i < 4; ++i) {
            busy.emplace_back([&path, &answered] {
                client c = client::local(path);
                const std::string greet = command(2, 2, 1, "name=busy;");
                std::string batch;
                for (int k = 0; k < 16; ++k) batch += greet;
                reply r;
                for (;;) {  // until the program is gone
                    if (!c.send(batch)) return;
                    for (int k = 0; k < 16; ++k) {
                        if (!c.receive(r)) return;
                        ++answered;
                    }
                }
            });
        }
        EXPECT_TRUE(zor::test::wait_until([&] { return answered.load() > 1000; }, 10000));
        program.signal(signo);
        EXPECT_EQ(program.wait_exit(5000), 0);
        for (auto& t : busy) t.join();
    }
}

}  // namespace
