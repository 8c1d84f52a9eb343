/*
 * Checks that audioBufferFrames takes ORVANE_AUDIO_BUFFER_FRAMES only when it is a power of two
 * from 64 to 8192, and otherwise gives 512; each table case sets or unsets the variable before
 * reading it.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "platform/app/audio/AudioEngine.h"

namespace {

TEST(AudioBufferFramesTest, OnlyPowersOfTwoFrom64To8192ReplaceTheDefault) {
    struct Case {
        const char* value;  // null: unset
        int frames;
    } cases[] = {
        {nullptr, 512}, {"", 512},     {"64", 64},     {"256", 256}, {"2048", 2048},
        {"8192", 8192}, {"32", 512},   {"16384", 512}, {"300", 512}, {"0", 512},
        {"-256", 512},  {"512k", 512}, {"abc", 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            qputenv("ORVANE_AUDIO_BUFFER_FRAMES", QByteArray(c.value));
        } else {
            qunsetenv("ORVANE_AUDIO_BUFFER_FRAMES");
        }
        EXPECT_EQ(platform::audioBufferFrames(), c.frames);
    }
    // Unset after the loop so later tests in this process see the default, not the last case's
    // value.
    qunsetenv("ORVANE_AUDIO_BUFFER_FRAMES");
}

}  // namespace
