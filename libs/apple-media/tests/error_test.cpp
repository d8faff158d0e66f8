/*
 * Pins the exact wording that MediaError produces in its long, short and debug forms, and the
 * default values of MediaLimits.
 */
#include <gtest/gtest.h>

#include "apple_media/error.hpp"

using apple_media::MediaError;
using apple_media::MediaLimits;

TEST(MediaError, TextsOfEveryKind) {
    const std::pair<MediaError, const char*> cases[] = {
        {MediaError::limit_exceeded("answer payload"),
         "answer payload exceeds the configured media limit"},
        {MediaError::truncated("srtp packet"), "truncated srtp packet"},
        {MediaError::malformed("varint"), "malformed varint"},
        {MediaError::authentication_failed(), "srtp authentication failed"},
        {MediaError::replay(), "srtp replay"},
        {MediaError::overflow("plist dict"), "arithmetic overflow in plist dict"},
        {MediaError::decoder("csprng unavailable"), "media decoder: csprng unavailable"},
    };
    // The position of the context differs by kind: a limit error puts it first, an arithmetic
    // overflow last.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    EXPECT_STREQ(MediaError::authentication_failed().short_text(), "srtp authentication");
    EXPECT_STREQ(MediaError::replay().short_text(), "srtp replay");
    // For a truncation the short text is the bare context, without the word "truncated".
    EXPECT_STREQ(MediaError::truncated("rtp header").short_text(), "rtp header");
    // A kind without context prints only its name; one with context adds it in parentheses.
    EXPECT_EQ(MediaError::replay().debug(), "Replay");
    EXPECT_EQ(MediaError::truncated("srtp packet").debug(), "Truncated(srtp packet)");
}

TEST(MediaLimits, SessionValues) {
    // A const object without an initializer compiles only if the type supplies its own values, so
    // these are the defaults.
    const MediaLimits l;
    EXPECT_EQ(l.max_rtp_payload, 9216u);
    EXPECT_EQ(l.max_access_unit_bytes, 4u * 1024 * 1024);
    EXPECT_EQ(l.max_nal_units, 256u);
    EXPECT_EQ(l.max_group_packets, 512u);
    EXPECT_EQ(l.max_groups, 32u);
    EXPECT_EQ(l.max_answer_payload, 65536u);
    EXPECT_EQ(l.max_plist_bytes, 1024u * 1024);
}
