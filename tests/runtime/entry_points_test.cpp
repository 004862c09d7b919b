// The published runtime and the library's own plugin entries, called directly and through
// a plugin registry that loads the library file itself.
#include <gtest/gtest.h>
#include <zor/runtime.h>

#include <cstring>

#include "support/recording_channel.h"

namespace {

using zor::ERR_BAD_PARAM;
using zor::ERR_NOT_FOUND;

// Leaves the published pointer null whatever a test did.
struct unpublish_after {
    // As a destructor it also runs when a failed ASSERT_ returns from the test early, so no later
    // test finds a pointer to a runtime that has gone out of scope.
    ~unpublish_after() { set_zor(nullptr); }
};

TEST(published_runtime, set_returns_the_previous_and_get_the_current) {
    unpublish_after guard;
    ASSERT_EQ(get_zor(), nullptr);
    zor::zorcore a, b;
    EXPECT_EQ(set_zor(&a), nullptr);
    EXPECT_EQ(get_zor(), &a);
    EXPECT_EQ(set_zor(&b), &a);
    EXPECT_EQ(get_zor(), &b);
    EXPECT_EQ(set_zor(nullptr), &b);
    EXPECT_EQ(get_zor(), nullptr);
}

TEST(zor_entries, init_fills_the_identity_with_or_without_a_runtime) {
    unpublish_after guard;
    zor::zorcore rt;
    struct row {
        const char* what;
        zor::zorcore* published;
        int result;
    };
    // The identity checks in the loop are the same for both rows: without a runtime the entry
    // reports ERR_NOT_FOUND but must still have filled in the name and version.
    const row rows[] = {{"no runtime", nullptr, ERR_NOT_FOUND}, {"published", &rt, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set_zor(r.published);
        zor::plugin_id id;
        // Filled with a non-zero pattern, so the name, its terminator and the version can match
        // only if zor_init wrote them.
        std::memset(&id, 0x7f, sizeof id);
        EXPECT_RESULT(zor_init(&id), r.result);
        EXPECT_STREQ(id.name, "zor");
        EXPECT_EQ(id.ver, 0x01000000);
    }
    EXPECT_RESULT(zor_init(nullptr), ERR_BAD_PARAM);
}

TEST(zor_entries, getinfo_hands_out_the_same_exact_record_every_time) {
    // Starts as all zeros, so every byte not copied in below, including the rest of each text
    // field, must be zero in the record too.
    unsigned char expected[348] = {};
    const uint32_t size = 348, ver = 0x01000000;
    std::memcpy(expected + 0, &size, 4);
    std::memcpy(expected + 4, &ver, 4);  // reserved1 at 8 stays 0
    std::memcpy(expected + 12, "zor", 3);
    const unsigned char desc[] = {0xBA, 0xCB, 0xD0, 0xC4, 0xD4, 0xCB, 0xD0, 0xD0, 0xCA, 0xB1};
    std::memcpy(expected + 76, desc, sizeof desc);  // reserved2 at 332 stays 0

    zor::plugin_info* first = nullptr;
    zor::plugin_info* second = nullptr;
    ASSERT_EQ(zor_getinfo(&first), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 348u);
    EXPECT_EQ(std::memcmp(first, expected, sizeof expected), 0);
    EXPECT_EQ(zor_getinfo(&second), 0);
    // Equal addresses, not just equal contents: callers share one record.
    EXPECT_EQ(second, first);
    EXPECT_RESULT(zor_getinfo(nullptr), ERR_BAD_PARAM);
}

TEST(zor_entries, cleanup_does_nothing_and_succeeds) {
    zor::plugin_info* before = nullptr;
    ASSERT_EQ(zor_getinfo(&before), 0);
    // A byte copy is needed because before points at the shared record itself, which would show
    // any change on both sides of a comparison.
    unsigned char copy[sizeof *before];
    std::memcpy(copy, before, sizeof copy);
    EXPECT_EQ(zor_cleanup(), 0);
    EXPECT_EQ(zor_cleanup(), 0);
    EXPECT_EQ(std::memcmp(copy, before, sizeof copy), 0);
    // No guard here, since this test publishes nothing; it relies on earlier tests having left the
    // pointer null.
    EXPECT_EQ(get_zor(), nullptr);
}

zor::plugin_conf library_conf() {
    zor::plugin_conf conf{};
    vodavu::str::nstrcpy(conf.name, sizeof conf.name, "zor");
    vodavu::str::nstrcpy(conf.path, sizeof conf.path, ZOR_LIBRARY_PATH);
    return conf;
}

TEST(zor_as_plugin, loads_only_while_a_runtime_is_published) {
    unpublish_after guard;
    const zor::plugin_conf conf = library_conf();
    zor::plugins registry;
    // The module's zor_init answers ERR_NOT_FOUND while nothing is published, and the registry
    // passes that on and keeps no entry.
    EXPECT_RESULT(registry.load_plugin(nullptr, conf), ERR_NOT_FOUND);
    EXPECT_EQ(registry.count(), 0u);

    zor::zorcore rt;
    set_zor(&rt);
    zor::plugin* p = nullptr;
    ASSERT_EQ(registry.load_plugin(&p, conf), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(registry.count(), 1u);
    EXPECT_EQ(registry.find_plugin("zor"), 0);
    EXPECT_STREQ(p->get_name(), "zor");
    EXPECT_EQ(p->get_ver(), 0x01000000);

    // The module is this very library: its record is the one the test reads directly.
    zor::plugin_info* through_plugin = nullptr;
    zor::plugin_info* direct = nullptr;
    // A second copy of the library would have its own record at another address, so equal pointers
    // show that both routes reach one image.
    EXPECT_EQ(p->get_info(&through_plugin), 0);
    EXPECT_EQ(zor_getinfo(&direct), 0);
    EXPECT_EQ(through_plugin, direct);

    // Its cleanup entry, found under the reported name, runs on removal.
    EXPECT_EQ(p->unload_cleanup(), 0);
    EXPECT_EQ(registry.remove(0u), 0);
    EXPECT_EQ(registry.count(), 0u);
}

}  // namespace
