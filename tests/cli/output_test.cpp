// The output forms' building blocks: exact number printing, escaping,
// base64, line rasterisation and the label image.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image_io.h"
#include "output.h"

// Checks the cli helpers one at a time, mostly by running tables of inputs against expected
// results. Text output is compared character by character, pixel lines by their count, end points
// and steps, and the label image by decoding the PNG that was just encoded. Each test builds its
// own input, so they do not depend on the order in which they run.
TEST(format_double, reads_back_to_the_same_bits) {
  const double values[] = {0.1,     1.0 / 3.0, -0.31059837912266186,
                           5e-324,  DBL_MAX,   -DBL_MIN,
                           -0.0,    0.125,     147.26647941232204,
                           1e21,    123456789012345678.0};
  for (double v : values) {
    const std::string s = cli::format_double(v);
    const double back = std::strtod(s.c_str(), nullptr);
    // Comparing bytes instead of using == also catches a lost sign on -0.0, which compares equal
    // to 0.0.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

// The records are documented as %.17g: the fast formatter must print the
// same characters as printf, for record-like values and any bit pattern.
TEST(format_double, prints_what_printf_prints) {
  std::vector<double> values = {0.0, -0.0, 1.0, 0.5, 1e-300, 5e-324,
                                DBL_MAX, -DBL_MIN, 1e16, 1e17, 123456789.0,
                                0.1, 1.0 / 3.0, 1023.4999999999999,
                                std::nextafter(1e21, 0.0), 1e21, 1e-5, 1e-4,
                                HUGE_VAL, -HUGE_VAL};
  std::mt19937_64 bits(20270101);
  std::uniform_real_distribution<double> coordinate(-1.0, 4097.0);
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns reach every exponent, subnormals included. Those that turn out infinite
    // or NaN are dropped; the infinities are covered by the fixed list above.
    const std::uint64_t b = bits();
    double v;
    std::memcpy(&v, &b, sizeof v);
    if (std::isfinite(v))
      values.push_back(v);
    values.push_back(coordinate(bits));
  }
  for (double v : values) {
    // The longest %.17g result has 24 characters, as in -2.2250738585072014e-308, so 64 leaves
    // ample room.
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", v);
    // Starting from a non-empty string shows that append_double keeps what is already there.
    std::string appended = "x";
    cli::append_double(appended, v);
    ASSERT_EQ(cli::format_double(v), expected);
    ASSERT_EQ(appended, std::string("x") + expected);
  }
}

TEST(base64, matches_the_rfc_4648_vectors) {
  const std::pair<const char *, const char *> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto &[in, out] : cases) {
    std::vector<unsigned char> b(in, in + std::strlen(in));
    EXPECT_EQ(cli::base64(b), out) << in;
  }
  // These bytes split into the 6-bit groups 62, 63, 62, 63, so they reach the + and / that the
  // vectors above never produce.
  EXPECT_EQ(cli::base64({0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(escaping, csv_and_json_strings) {
  EXPECT_EQ(cli::csv_field("plain name.png"), "plain name.png");
  EXPECT_EQ(cli::csv_field("a,b.png"), "\"a,b.png\"");
  EXPECT_EQ(cli::csv_field("say \"hi\".png"), "\"say \"\"hi\"\".png\"");
  EXPECT_EQ(cli::csv_field("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(cli::json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(cli::json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(escaping, names_that_are_not_utf8_give_replacement_characters) {
  // file names are bytes; JSON and SVG must be UTF-8
  const std::string fffd = "\xef\xbf\xbd";
  struct tc {
    const char *name, *in;
    std::string out;
  };
  // Each byte of a bad sequence gets its own replacement: the two bytes left of a cut three-byte
  // character give two, not one.
  const tc cases[] = {
      {"Latin-1 byte", "caf\xe9.png", "caf" + fffd + ".png"},
      {"overlong slash", "a\xc0\xaf", "a" + fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"cut short", "x\xe2\x82", "x" + fffd + fffd},
      {"four bytes kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"three bytes kept", "\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::json_string(c.in), "\"" + c.out + "\"");
  }
  cli::grey_image img;
  img.width = img.height = 2;
  img.pixels.assign(4, 0.0);
  const std::string svg = cli::make_svg(img, cli::detection{}, "caf\xe9 & co");
  EXPECT_NE(svg.find("<title>caf" + fffd + " &amp; co: "), std::string::npos);
  // U+FFFE and U+FFFF are valid UTF-8 (kept in JSON) but no XML characters
  const std::string odd = "x\xef\xbf\xbey\xef\xbf\xbfz\xef\xbf\xbd";
  EXPECT_EQ(cli::json_string(odd), "\"" + odd + "\"");
  // XML forbids both characters, so the SVG title replaces them, while the U+FFFD already in the
  // name stays as it is.
  const std::string svg_odd = cli::make_svg(img, cli::detection{}, odd);
  EXPECT_NE(svg_odd.find("<title>x" + fffd + "y" + fffd + "z" + fffd + ": "), std::string::npos);
}

TEST(segment_pixels, covers_the_segment_without_gaps_or_repeats) {
  struct tc {
    const char *name;
    double x1, y1, x2, y2;
    size_t count;
    std::pair<int, int> first, last;
  };
  // Counts include both end pixels, and coordinates round to the nearest pixel: in the last case x
  // runs from -0.31 to 2.6, giving columns 0 to 3, four pixels in row 9.
  const tc cases[] = {
      {"horizontal", 1, 2, 8, 2, 8, {1, 2}, {8, 2}},
      {"vertical, drawn backwards", 3, 9, 3, 0, 10, {3, 9}, {3, 0}},
      {"diagonal", 0, 0, 5, 5, 6, {0, 0}, {5, 5}},
      {"a point", 4.2, 4.4, 4.2, 4.4, 1, {4, 4}, {4, 4}},
      {"clipped at both ends", -5, 1, 20, 1, 10, {0, 1}, {9, 1}},
      {"ends on the border of the image", -0.31, 9.47, 2.6, 9.49, 4, {0, 9},
       {3, 9}},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    auto px = cli::segment_pixels(c.x1, c.y1, c.x2, c.y2, 10, 10);
    // This must stop the test on a mismatch, because front() and back() below are undefined on an
    // empty list.
    ASSERT_EQ(px.size(), c.count);
    EXPECT_EQ(px.front(), c.first);
    EXPECT_EQ(px.back(), c.last);
    std::set<std::pair<int, int>> unique(px.begin(), px.end());
    EXPECT_EQ(unique.size(), px.size());
    for (size_t i = 1; i < px.size(); ++i) { // 8-connected
      EXPECT_LE(std::abs(px[i].first - px[i - 1].first), 1);
      EXPECT_LE(std::abs(px[i].second - px[i - 1].second), 1);
    }
  }
  EXPECT_TRUE(cli::segment_pixels(-5, -5, -1, -3, 10, 10).empty());
  EXPECT_TRUE(cli::segment_pixels(NAN, 0, 1, 1, 10, 10).empty());
  // One pixel per column at most, however far away the end point lies.
  EXPECT_TRUE(cli::segment_pixels(0, 0, 1e300, 1, 10, 10).size() <= 10);
}

TEST(label_png, stores_labels_as_16_bit_and_caps_them_at_65535) {
  cli::detection d;
  d.label_width = 3;
  d.label_height = 2;
  // Label 258 is 0x0102, so swapped bytes would read back as 513. 65535 still fits; only the last
  // two values are capped.
  d.labels = {0, 1, 258, 65535, 65536, 2000000};
  bool saturated = false;
  cli::grey_image img = [&] {
    std::vector<unsigned char> png = cli::make_label_png(d, &saturated);
    return cli::decode_image(png.data(), png.size());
  }();
  EXPECT_TRUE(saturated);
  EXPECT_EQ(img.bit_depth, 16);
  EXPECT_EQ(img.width, 3);
  EXPECT_EQ(img.height, 2);
  EXPECT_EQ(img.pixels, (std::vector<double>{0, 1, 258, 65535, 65535, 65535}));

  // The flag is still true from the first call, so make_label_png must clear it itself; a label of
  // exactly 65535 does not count as capped.
  d.labels = {0, 1, 2, 3, 65535, 7};
  std::vector<unsigned char> png = cli::make_label_png(d, &saturated);
  EXPECT_FALSE(saturated);
}
