/*
 * Pins the exact wording that ProtocolError builds for its kinds, with numbers and labels filled
 * in, and checks that equality looks at the label.
 */
#include <gtest/gtest.h>

#include "rfb_protocol/error.hpp"

using rfb_protocol::ProtocolError;
using rfb_protocol::ProtocolErrorKind;

TEST(ProtocolError, DisplayTexts) {
    EXPECT_EQ(ProtocolError::need_more(3).text(), "need 3 more byte(s)");
    EXPECT_EQ(ProtocolError::malformed("Hextile").text(), "malformed Hextile encoding");
    EXPECT_EQ(ProtocolError::limit("client encoding list").text(),
              "declared client encoding list exceeds the configured protocol limit");
    ProtocolError wire{ProtocolErrorKind::WireRectOutside};
    // Six different values, so that any two swapped in the text would show.
    wire.x = 1, wire.y = 2, wire.width = 3, wire.height = 4, wire.fb_width = 5, wire.fb_height = 6;
    EXPECT_EQ(wire.text(), "wire rectangle 1,2 3x4 lies outside framebuffer 5x6");
    EXPECT_EQ(ProtocolError::malformed("a"), ProtocolError::malformed("a"));
    EXPECT_NE(ProtocolError::malformed("a"), ProtocolError::malformed("b"));
}
