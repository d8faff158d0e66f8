// Cursor, display-layout and user pseudo-rectangles through the decoder.

#include <gtest/gtest.h>

#include "rfb_protocol_testing/decoder_harness.hpp"
#include "rfb_protocol_testing/rect_fixtures.hpp"

using namespace rfb_test;

namespace {

Fixture stream(const std::function<void(StreamBuilder&)>& body) {
    StreamBuilder b;
    body(b);
    return Fixture{"pseudo", rgb888(), 64, 64, ProtocolLimits{}, b.bytes};
}

// body must write exactly count rectangles, or end with LastRect; the decoder takes whatever
// follows the update as the next message.
Fixture one_update(const std::function<void(StreamBuilder&)>& body, std::uint16_t count = 1) {
    return stream([&](StreamBuilder& b) {
        b.update(count);
        body(b);
    });
}

// 5 * w * h bytes of an Apple cursor image: R, G, B, pad, then alpha.
Buf apple_image(std::uint16_t w, std::uint16_t h, std::uint8_t seed) {
    Buf img;
    // Widening w first keeps the product out of int, to which two 16-bit values would be promoted.
    // With seed 9, pixel 2 is R 11, G 2, B 9, pad 0, and its alpha, written after all colours, is
    // 253.
    const std::size_t n = std::size_t{w} * h;
    for (std::size_t i = 0; i < n; ++i)
        img.insert(img.end(), {static_cast<std::uint8_t>(seed + i), static_cast<std::uint8_t>(i),
                               static_cast<std::uint8_t>(seed), 0});
    for (std::size_t i = 0; i < n; ++i) img.push_back(static_cast<std::uint8_t>(255 - i));
    return img;
}

// Writes a definition: the rectangle's x and y are the hot spot, then come id, compressed size and
// data. A rectangle that only selects an id ends after the id, so the tests write it by hand.
void apple_cursor(StreamBuilder& b, std::uint32_t id, std::uint16_t w, std::uint16_t h,
                  const Buf& zlib, std::uint16_t hx = 0, std::uint16_t hy = 0) {
    b.rect(hx, hy, w, h, encoding::kAppleCursor)
        .u32(id)
        .u32(static_cast<std::uint32_t>(zlib.size()));
    b.raw(zlib);
}

}  // namespace

TEST(DecoderPseudo, CursorsLayoutsAndUsers) {
    const Outcome o = run(pseudo_fixture());
    ASSERT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(o.unread, 0u);

    // RichCursor, cached 1001, id 500, unknown 2000: the definition of 1001
    // is replaced within its update by its selection, so only that shows.
    ASSERT_EQ(o.cursors.size(), 4u);
    const CursorImage& rich = *o.cursors[0];
    EXPECT_FALSE(rich.scaled);
    EXPECT_EQ(rich.width, 4);
    EXPECT_EQ(rich.height, 3);
    EXPECT_EQ(rich.hotspot_x, 1);
    EXPECT_EQ(rich.hotspot_y, 2);
    // Pixel i counts row by row, four bytes each in B, G, R, A order: in the 4-wide cursor, pixel
    // 8 starts the third row.
    auto px = [](const CursorImage& c, int i) {
        return Buf(c.bgra.begin() + 4 * i, c.bgra.begin() + 4 * i + 4);
    };
    EXPECT_EQ(px(rich, 0), (Buf{200, 100, 0, 255}));  // mask 1
    EXPECT_EQ(px(rich, 1), (Buf{0, 0, 0, 0}));        // mask 0
    EXPECT_EQ(px(rich, 2), (Buf{200, 100, 40, 255}));
    EXPECT_EQ(px(rich, 7), (Buf{200, 100, 140, 255}));
    EXPECT_EQ(px(rich, 8), (Buf{0, 0, 0, 0}));

    const CursorImage& apple = *o.cursors[1];
    EXPECT_TRUE(apple.scaled);
    EXPECT_EQ(apple.width, 3);
    // The stored hot spot, not the selecting rectangle's (9, 9).
    EXPECT_EQ(apple.hotspot_x, 2);
    EXPECT_EQ(apple.hotspot_y, 1);
    // Pixel 2 was R 80, G 2, B 253 with alpha 100.
    EXPECT_EQ(px(apple, 2), (Buf{253, 2, 80, 100}));
    // Neither id 500 nor the unknown 2000 is an error; each reaches the sink as an empty cursor,
    // meaning no custom one.
    EXPECT_FALSE(o.cursors[2]);
    EXPECT_FALSE(o.cursors[3]);

    ASSERT_EQ(o.layouts.size(), 2u);
    const DisplayLayout& v1 = o.layouts[0];
    ASSERT_EQ(v1.displays.size(), 2u);
    EXPECT_EQ(v1.displays[0], (RemoteDisplay{7, 0, 0, 1280, 800, false}));
    EXPECT_EQ(v1.current_display, 8u);
    EXPECT_TRUE(v1.obscured);
    EXPECT_EQ(v1.transmitted_width, 64);
    const DisplayLayout& v2 = o.layouts[1];
    ASSERT_EQ(v2.displays.size(), 2u);
    EXPECT_EQ(v2.displays[0], (RemoteDisplay{5, 0, 0, 1920, 1200, true}));
    EXPECT_EQ(v2.displays[1], (RemoteDisplay{6, 1920, -100, 1080, 1080, false}));
    EXPECT_FALSE(v2.current_display);
    // The second display starts at x 1920 and is 1080 wide, so 3000 is its right edge.
    EXPECT_EQ(v2.desktop_width, 3000);
    EXPECT_FALSE(v2.obscured);
    // The new size reached the sink before the layout.
    EXPECT_EQ(o.width, 80u);
    EXPECT_EQ(o.height, 70u);
    const auto resize = std::find(o.events.begin(), o.events.end(), "resize 80x70");
    ASSERT_NE(resize, o.events.end());
    // rfind at position 0 tests for a prefix, and resize + 1 demands that no other event lies in
    // between.
    EXPECT_EQ(resize + 1, std::find_if(o.events.begin(), o.events.end(), [](const std::string& e) {
                  return e.rfind("displays 2 [5", 0) == 0;
              }));

    ASSERT_EQ(o.users.size(), 4u);
    EXPECT_EQ(o.users[0].name, "Ann");
    ASSERT_TRUE(o.users[0].icon);
    EXPECT_EQ(o.users[0].icon->width, 2);
    // Alpha is the byte no colour field covers.
    EXPECT_EQ(Buf(o.users[0].icon->bgra.begin() + 12, o.users[0].icon->bgra.end()),
              (Buf{3, 10, 20, 0xC0}));
    EXPECT_EQ(o.users[1].name, "B\xEF\xBF\xBDob");
    ASSERT_TRUE(o.users[1].icon);
    EXPECT_EQ(o.users[1].icon->bgra, (Buf{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(o.users[2], (RemoteUserUpdate{"Cy", std::nullopt}));
    EXPECT_EQ(o.users[3], (RemoteUserUpdate{"Zed", std::nullopt}));
}

TEST(DecoderPseudo, AppleCursorSizeIsBoundedAtTheHeader) {
    // The fault: 0xFFFF x 0xFFFF would take ~21 GB once inflated.
    const Outcome o = run(one_update([](StreamBuilder& b) {
        // Only the header, id and size are sent, so the error has to come before any image data is
        // waited for.
        b.rect(0, 0, 0xFFFF, 0xFFFF, encoding::kAppleCursor).u32(1001).u32(10);
    }));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("Apple cursor dimension"));
    const Outcome edge = run(one_update([](StreamBuilder& b) {
        // Id 500 takes no size or data after it, so the update is complete here. The 1025 case
        // below shows that the dimension check holds for such an id as well.
        b.rect(0, 0, 1024, 1, encoding::kAppleCursor).u32(500);  // at the limit: accepted
    }));
    EXPECT_FALSE(edge.error);
    const Outcome over = run(one_update(
        [](StreamBuilder& b) { b.rect(0, 0, 1, 1025, encoding::kAppleCursor).u32(500); }));
    ASSERT_TRUE(over.error);
    EXPECT_EQ(*over.error, ProtocolError::limit("Apple cursor dimension"));
}

TEST(DecoderPseudo, AppleCursorStreams) {
    const Buf img = apple_image(2, 2, 9);
    Buf longer = img;
    // A 2x2 image is 5 * 4 = 20 bytes; this one inflates to 70, of which the first 20 are used.
    longer.insert(longer.end(), 50, 7);
    struct Case {
        const char* name;
        Buf zlib;
        std::optional<ProtocolError> error;
    };
    const Buf short_img(img.begin(), img.end() - 1);
    Buf corrupt = deflate_whole(img);
    // Bytes 0 and 1 are the zlib header; flipping 3 and 4 damages the data behind it, so the error
    // comes from inflating and not from the header.
    corrupt[3] ^= 0xFF;
    corrupt[4] ^= 0xFF;
    const std::vector<Case> cases = {
        {"longer stream: first 5*w*h bytes", deflate_whole(longer), std::nullopt},
        {"short stream", deflate_whole(short_img),
         ProtocolError::malformed("Apple cursor image size")},
        {"corrupt stream", corrupt, ProtocolError::malformed("Apple cursor deflate stream")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o =
            run(one_update([&](StreamBuilder& b) { apple_cursor(b, 4000, 2, 2, c.zlib); }));
        if (c.error) {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(*o.error, *c.error) << o.error->text();
        } else {
            ASSERT_FALSE(o.error) << o.error->text();
            ASSERT_EQ(o.cursors.size(), 1u);
            // The 20 source bytes become 4 * 4 = 16 bytes of BGRA. Byte 3 is the alpha of pixel 0,
            // which apple_image set to 255.
            EXPECT_EQ(o.cursors[0]->bgra.size(), 16u);
            EXPECT_EQ(o.cursors[0]->bgra[3], 255);
        }
    }
    // Length 0: no custom cursor; above the limit: refused.
    const Outcome none = run(one_update(
        [](StreamBuilder& b) { b.rect(0, 0, 2, 2, encoding::kAppleCursor).u32(4000).u32(0); }));
    ASSERT_FALSE(none.error);
    ASSERT_EQ(none.cursors.size(), 1u);
    EXPECT_FALSE(none.cursors[0]);
    Fixture big = one_update(
        [](StreamBuilder& b) { b.rect(0, 0, 2, 2, encoding::kAppleCursor).u32(4000).u32(101); });
    // The announced size of 101 is one over this limit and is refused without any data following
    // it.
    big.limits.max_compressed_bytes = 100;
    const Outcome refused = run(big);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, ProtocolError::limit("Apple cursor payload"));
}

TEST(DecoderPseudo, AppleCursorCacheKeepsSixtyFourInInsertionOrder) {
    // Ids 1000..1064 (65 images) drop 1000; re-sending 1002 replaces it in
    // place, so that 1065 drops 1001 and 1002 stays.
    const Buf z = deflate_whole(apple_image(1, 1, 1));
    const Buf z2 = deflate_whole(apple_image(1, 1, 99));
    // An update each, so that every image is shown.
    const Outcome o = run(stream([&](StreamBuilder& b) {
        for (std::uint32_t id = 1000; id <= 1064; ++id) apple_cursor(b.update(1), id, 1, 1, z);
        // The new hot spot and image tell the replacement from the original. Were it stored as one
        // more entry, 1001 would go here already and 1065 would push out the next one.
        apple_cursor(b.update(1), 1002, 1, 1, z2, 3, 4);
        apple_cursor(b.update(1), 1065, 1, 1, z);
        for (std::uint32_t id : {1000u, 1001u, 1002u, 1003u})
            b.update(1).rect(0, 0, 0, 0, encoding::kAppleCursor).u32(id);
    }));
    ASSERT_FALSE(o.error) << o.error->text();
    // 65 definitions, the replacement, id 1065 and four selections make 71: index 65 is the new
    // 1002, 66 is 1065, and 67 to 70 are the selections.
    ASSERT_EQ(o.cursors.size(), 71u);
    EXPECT_FALSE(o.cursors[67]);  // 1000 went with the 65th id
    EXPECT_FALSE(o.cursors[68]);  // 1001 went when 1065 came
    ASSERT_TRUE(o.cursors[69]);   // 1002 has its replacement
    EXPECT_EQ(o.cursors[69]->hotspot_x, 3);
    EXPECT_EQ(o.cursors[69]->bgra, o.cursors[65]->bgra);
    EXPECT_NE(o.cursors[69]->bgra, o.cursors[0]->bgra);
    EXPECT_TRUE(o.cursors[70]);
}

TEST(DecoderPseudo, RichCursorEdges) {
    // A rectangle without area has no pixels or mask after it, and the sink gets no cursor from
    // it.
    const Outcome empty =
        run(one_update([](StreamBuilder& b) { b.rect(0, 0, 0, 5, encoding::kRichCursor); }));
    ASSERT_FALSE(empty.error);
    EXPECT_TRUE(empty.cursors.empty());
    const Outcome big =
        run(one_update([](StreamBuilder& b) { b.rect(0, 0, 1025, 1, encoding::kRichCursor); }));
    ASSERT_TRUE(big.error);
    EXPECT_EQ(*big.error, ProtocolError::limit("RichCursor dimension"));
}

TEST(DecoderPseudo, DisplayInfoRules) {
    // length counts the bytes after itself, and the fields written here make 20: 2 + 4 + 4 + 4 + 4
    // + 2. So 20 goes with a count of 0, and 19 is refused.
    auto v2 = [](StreamBuilder& b, std::uint16_t length, std::uint16_t tw, std::uint16_t count) {
        b.rect(0, 0, 0, 0, encoding::kAppleDisplayInfo2).u16(length).u16(0).u16(100).u16(100);
        b.u16(tw).u16(tw).u32(1).u8(0).u8(0).u8(0).u8(0).u16(count);
    };
    auto entry = [](StreamBuilder& b, std::int16_t left, std::int16_t right) {
        b.raw(Buf(16, 0)).u32(1).u16(0).u16(static_cast<std::uint16_t>(left)).u16(10);
        b.u16(static_cast<std::uint16_t>(right)).raw(Buf(32, 0));
    };
    struct Case {
        const char* name;
        Fixture f;
        std::optional<ProtocolError> error;
    };
    std::vector<Case> cases = {
        {"length 19", one_update([&](StreamBuilder& b) { v2(b, 19, 64, 0); }),
         ProtocolError::malformed("Apple DisplayInfo2 length")},
        {"length short of the entries", one_update([&](StreamBuilder& b) {
             // A display needs 56 bytes after the fixed 20, so 75 is one too few for a count of 1.
             v2(b, 20 + 55, 64, 1);
             b.raw(Buf(55, 0));
         }),
         ProtocolError::malformed("Apple DisplayInfo2 length")},
        {"right < left", one_update([&](StreamBuilder& b) {
             v2(b, 20 + 56, 64, 1);
             entry(b, 50, 40);
         }),
         ProtocolError::malformed("Apple display bounds")},
        {"too many displays", one_update([&](StreamBuilder& b) {
             // No entries follow: the count of 65 is refused on its own.
             b.rect(0, 0, 64, 64, encoding::kAppleDisplayInfo).u16(1).u16(1).u8(0).u8(0).u8(0);
             b.u8(0).u16(65);
         }),
         ProtocolError::limit("Apple display count")},
        {"resize beyond the limits", one_update([&](StreamBuilder& b) { v2(b, 20, 20000, 0); }),
         ProtocolError::limit("framebuffer dimensions")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.f);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, *c.error) << o.error->text();
    }
    // Transmitted size 0x0: nothing happens, not even the bounds are checked.
    const Outcome o = run(one_update([&](StreamBuilder& b) {
        // The same bounds as in the failing case above, 50 to 40; with tw 0 they no longer matter,
        // and the framebuffer keeps its width of 64.
        v2(b, 20 + 56, 0, 1);
        entry(b, 50, 40);
    }));
    ASSERT_FALSE(o.error) << o.error->text();
    EXPECT_TRUE(o.layouts.empty());
    EXPECT_EQ(o.width, 64u);
}

TEST(DecoderPseudo, UserInfoRules) {
    const Outcome name = run(one_update(
        [](StreamBuilder& b) { b.rect(0, 0, 0, 0, encoding::kAppleUserInfo).u16(1025); }));
    ASSERT_TRUE(name.error);
    EXPECT_EQ(*name.error, ProtocolError::limit("Apple UserInfo name"));
    const Outcome image = run(one_update([](StreamBuilder& b) {
        // One byte over 2 MiB, refused on the announced size, as no data follows.
        b.rect(0, 0, 1, 1, encoding::kAppleUserInfo).u16(0).u32(2'097'153).u32(6);
    }));
    ASSERT_TRUE(image.error);
    EXPECT_EQ(*image.error, ProtocolError::limit("Apple UserInfo image"));
    const Outcome dim = run(one_update(
        [](StreamBuilder& b) { b.rect(0, 0, 1025, 1, encoding::kAppleUserInfo).u16(0); }));
    ASSERT_TRUE(dim.error);
    EXPECT_EQ(*dim.error, ProtocolError::limit("Apple UserInfo icon dimension"));
    // A zlib icon of the wrong size; a raw icon of the wrong length is skipped.
    const Outcome bad_zlib = run(one_update([](StreamBuilder& b) {
        // A 1x1 icon needs 4 bytes and this stream inflates to 3. In the word after the size, 6
        // goes with zlib data and 0 with raw pixels.
        const Buf z = deflate_whole(Buf(3, 1));
        b.rect(0, 0, 1, 1, encoding::kAppleUserInfo)
            .u16(0)
            .u32(static_cast<std::uint32_t>(z.size()));
        b.u32(6).raw(z);
    }));
    ASSERT_TRUE(bad_zlib.error);
    EXPECT_EQ(*bad_zlib.error, ProtocolError::malformed("Apple UserInfo zlib"));
    const Outcome skipped = run(one_update([](StreamBuilder& b) {
        // The raw icon also has 3 bytes where 4 are needed, but here the user is still reported,
        // only without an icon.
        b.rect(0, 0, 1, 1, encoding::kAppleUserInfo).u16(1).str("x").u32(3).u32(0).raw(Buf(3, 0));
    }));
    ASSERT_FALSE(skipped.error);
    ASSERT_EQ(skipped.users.size(), 1u);
    EXPECT_FALSE(skipped.users[0].icon);
}

// Large cursors under ever new ids: the cache keeps what fits in its bytes,
// oldest out first, and an image selected again is the cached one itself
// (shared, not copied).
TEST(DecoderPseudo, AppleCursorCacheIsBoundedInBytesAndSharesItsImages) {
    // One image inflates to 5 MiB and becomes 4 MiB of BGRA, the size the cache limit is reckoned
    // in: at 5 MiB each only three would fit into 16 MiB, and 1001 would be gone too.
    const Buf big = deflate_whole(apple_image(1024, 1024, 7));
    const Outcome o = run(stream([&](StreamBuilder& b) {
        for (std::uint32_t id = 1000; id < 1005; ++id)
            apple_cursor(b.update(1), id, 1024, 1024, big);
        for (std::uint32_t id : {1000u, 1001u, 1004u, 1004u})
            b.update(1).rect(0, 0, 0, 0, encoding::kAppleCursor).u32(id);
    }));
    ASSERT_FALSE(o.error) << o.error->text();
    // Five definitions come first, then the selections: index 5 is 1000, 6 is 1001, 7 and 8 are
    // 1004. shares compares each with the cursor shown at its definition, index 1 for 1001 and 4
    // for 1004.
    ASSERT_EQ(o.cursors.size(), 9u);
    // Five images of 4 MiB: the first went to keep the cache at 16 MiB.
    EXPECT_FALSE(o.cursors[5]);
    ASSERT_TRUE(o.cursors[6]);
    EXPECT_TRUE(o.cursors[6]->bgra.shares(o.cursors[1]->bgra));
    ASSERT_TRUE(o.cursors[7] && o.cursors[8]);
    EXPECT_TRUE(o.cursors[7]->bgra.shares(o.cursors[4]->bgra));
    EXPECT_TRUE(o.cursors[8]->bgra.shares(o.cursors[4]->bgra));
    EXPECT_EQ(o.cursors[8]->bgra.size(), 1024u * 1024 * 4);
}

// A host defining image after image in one update pays for inflating them
// only: the cursor of the update is shown once, at its end, and an image
// replaced before then is converted only if it is selected later. What the
// steps say they produced is that work (inflated and converted bytes).
TEST(DecoderPseudo, AppleCursorsReplacedWithinTheirUpdateAreNeverConverted) {
    constexpr std::uint16_t kW = 16, kH = 8;
    // 128 pixels: a definition costs 5 * 128 = 640 bytes to inflate and 4 * 128 = 512 to convert.
    // The expected outputs below are sums of these.
    constexpr std::uint64_t kPx = std::uint64_t{kW} * kH;
    const Buf first = apple_image(kW, kH, 1);
    const Buf second = apple_image(kW, kH, 2);
    const Buf z1 = deflate_whole(first), z2 = deflate_whole(second);
    // Works out the expected pixels apart from the decoder: B, G and R are picked from the colour
    // part in reverse, and alpha comes from the block that starts at kPx * 4 = 512.
    auto bgra = [&](const Buf& image) {
        Buf out;
        for (std::size_t i = 0; i < kPx; ++i)
            out.insert(out.end(),
                       {image[i * 4 + 2], image[i * 4 + 1], image[i * 4], image[kPx * 4 + i]});
        return out;
    };
    struct Shown {
        std::optional<std::uint32_t> seed;  // apple_image's seed; none: no custom cursor
        bool rich = false;
    };
    struct Case {
        const char* name;
        // Run twice per case, once for the plain stream and once for the split one, so it must
        // write the same bytes each time.
        std::function<void(StreamBuilder&)> body;
        std::vector<Shown> shown;
        std::uint64_t output;
        std::size_t updates;
    };
    auto rich = [](StreamBuilder& b) {
        // One pixel gives 4 colour bytes and a mask byte whose top bit, 0x80, stands for it; the
        // output grows by 4.
        b.rect(0, 0, 1, 1, encoding::kRichCursor);
        b.px32(1, 2, 3).u8(0x80);
    };
    const std::vector<Case> cases = {
        {"two definitions",
         [&](StreamBuilder& b) {
             // 1000 is replaced before the update ends, so only 1001 is converted: 2 * 640 + 512 =
             // 1792.
             apple_cursor(b.update(2), 1000, kW, kH, z1);
             apple_cursor(b, 1001, kW, kH, z2);
         },
         {{2}},
         2 * 5 * kPx + 4 * kPx,
         1},
        {"a definition, then none",
         [&](StreamBuilder& b) {
             apple_cursor(b.update(2), 1000, kW, kH, z1);
             b.rect(0, 0, 1, 1, encoding::kAppleCursor).u32(500);
         },
         {{std::nullopt}},
         5 * kPx,
         1},
        {"a definition, then a RichCursor",
         [&](StreamBuilder& b) {
             // The definition is inflated but not converted, and the RichCursor adds its 4 bytes:
             // 644.
             apple_cursor(b.update(2), 1000, kW, kH, z1);
             rich(b);
         },
         {{std::nullopt, true}},
         5 * kPx + 4,
         1},
        {"a definition, then an empty RichCursor that changes nothing",
         [&](StreamBuilder& b) {
             apple_cursor(b.update(2), 1000, kW, kH, z1);
             b.rect(0, 0, 0, 0, encoding::kRichCursor);
         },
         {{1}},
         5 * kPx + 4 * kPx,
         1},
        {"a definition selected in its own update is converted once",
         [&](StreamBuilder& b) {
             // Defining and then selecting 1000 shows it once: 640 + 512 = 1152.
             apple_cursor(b.update(2), 1000, kW, kH, z1);
             b.rect(0, 0, 0, 0, encoding::kAppleCursor).u32(1000);
         },
         {{1}},
         5 * kPx + 4 * kPx,
         1},
        {"a replaced image selected in a later update",
         [&](StreamBuilder& b) {
             // The first update converts only 1001. The second selects 1000, which is converted
             // then, and 1001, whose BGRA is kept, so the total is 2 * 640 + 2 * 512 = 2304. Both
             // selections show, hence three cursors from two updates.
             apple_cursor(b.update(2), 1000, kW, kH, z1);
             apple_cursor(b, 1001, kW, kH, z2);
             b.update(2).rect(0, 0, 0, 0, encoding::kAppleCursor).u32(1000);
             b.rect(0, 0, 0, 0, encoding::kAppleCursor).u32(1001);
         },
         {{2}, {1}, {2}},
         2 * 5 * kPx + 2 * 4 * kPx,
         2},
        {"an update ended by LastRect",
         [&](StreamBuilder& b) {
             // LastRect ends the update as the count would, so the pending cursor has to be
             // converted and shown there too.
             apple_cursor(b.update(65535), 1000, kW, kH, z1);
             b.rect(0, 0, 0, 0, encoding::kLastRect);
         },
         {{1}},
         5 * kPx + 4 * kPx,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(stream(c.body));
        ASSERT_FALSE(o.error) << o.error->text();
        EXPECT_EQ(o.unread, 0u);
        EXPECT_EQ(o.output, c.output);
        EXPECT_EQ(o.messages.size(), c.updates);
        ASSERT_EQ(o.cursors.size(), c.shown.size());
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            const Shown& want = c.shown[i];
            const auto& got = o.cursors[i];
            if (want.rich) {
                ASSERT_TRUE(got);
                EXPECT_FALSE(got->scaled);
            } else if (!want.seed) {
                EXPECT_FALSE(got) << i;
            } else {
                ASSERT_TRUE(got) << i;
                EXPECT_TRUE(got->scaled);
                // Any seed other than 1 stands for the second image, so a case with a third image
                // needs a change here.
                EXPECT_EQ(got->bgra.vector(), bgra(*want.seed == 1 ? first : second)) << i;
            }
        }
        // The same however the input is split.
        const Outcome split = run(stream(c.body), Feed{1});
        EXPECT_EQ(split.events, o.events);
    }
}
