// Version texts.
#include <gtest/gtest.h>
#include <zor/base.h>

#include <cstdint>

// Checks how read_ver packs a dotted version into a 32-bit number, first component in the highest
// byte, and that it answers 0 for text it refuses. Each test walks a table and traces the text at
// hand.
TEST(read_ver, reads_one_to_four_components_into_bytes) {
    struct row {
        const char* text;
        uint32_t ver;
    };
    const row rows[] = {
        {"1.0.0.0", 0x01000000u}, {"1", 0x01000000u},
        {"1.2", 0x01020000u},     {"1.2.3", 0x01020300u},
        {"1.2.3.4", 0x01020304u}, {"0.0.0.1", 0x00000001u},
        {"010.2", 0x0A020000u},   {"255.255.255.255", 0xFFFFFFFFu},
        {"2.10", 0x020A0000u},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(static_cast<uint32_t>(vodavu::read_ver(r.text)), r.ver);
    }
}

TEST(read_ver, gives_zero_for_empty_and_malformed_texts) {
    // 255 is the largest component, so 256 fails in any position tried here.
    const char* texts[] = {nullptr,
                           "",
                           ".",
                           "1.",
                           ".1",
                           "1..2",
                           "1.2.3.4.5",
                           "256",
                           "1.256",
                           "1.2.3.999",
                           "99999999999999999999",
                           "-1",
                           "+1",
                           " 1",
                           "1 ",
                           "1.2a",
                           "a",
                           "1,2",
                           "0x10",
                           "1.2.3.4."};
    for (const char* t : texts) {
        SCOPED_TRACE(t ? t : "(null)");
        EXPECT_EQ(vodavu::read_ver(t), 0);
    }
}
