/*
 * output.cpp - text, CSV, JSON, SVG and PNG forms of the detections.
 */
#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace cli {

namespace {

// Renders detections as text, CSV, JSON, SVG and PNG, all from one flat array in which record i
// starts at index i * record_fields. The text forms append to a caller's string, so several images
// can share one stream, while the picture forms return a whole document or file. These names
// supply the CSV header and the JSON keys in record order. The picture code reads the same values
// by position, r[0] to r[6], so a new order has to be carried through there too.
const char *const field_names[record_fields] = {"x1", "y1", "x2",   "y2",
                                                "width", "p", "log_nfa"};

/* The length of the valid UTF-8 sequence that starts at s[i] (a byte of
 * at least 0x80), or 0: no overlong forms, surrogates or code points past
 * U+10FFFF. */
std::size_t utf8_sequence(const std::string &s, std::size_t i) {
  // The cast matters where char is signed: a byte such as 0xc2 would otherwise compare as a
  // negative number and miss every range below.
  const auto at = [&](std::size_t k) { return (unsigned char)s[k]; };
  const unsigned char b = at(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf; /* the range of the second byte */
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    // Narrowing the second byte rejects bad code points without decoding them: e0 80 would start
    // an overlong form, ed a0 a surrogate, f0 80 an overlong form and f4 90 a value past U+10FFFF.
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    // Stray continuation bytes (0x80 to 0xbf), c0 and c1, which could only begin overlong forms,
    // and bytes above f4 end up here.
    return 0;
  }
  // Has to come before the continuation bytes are read, as a sequence may be cut off by the end of
  // the string.
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return len;
}

/* Appends the non-ASCII text at s[i] when it is UTF-8, U+FFFD for its
 * first byte otherwise (file names need not be UTF-8, the JSON and SVG
 * outputs must be); returns the bytes consumed. */
std::size_t append_utf8(std::string &out, const std::string &s, std::size_t i) {
  const std::size_t len = utf8_sequence(s, i);
  if (len == 0) {
    out += "\xef\xbf\xbd";
    // Only the bad byte is consumed, so the scan resumes at the very next one: e9 followed by 'A'
    // gives U+FFFD and then 'A'.
    return 1;
  }
  out.append(s, i, len);
  return len;
}

// Builds text fit for both element content and quoted attributes. Each path moves i itself:
// multi-byte text by the length of its sequence, ASCII by one.
std::string xml_escape(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if ((unsigned char)c >= 0x80) {
      /* U+FFFE and U+FFFF are no XML 1.0 characters either */
      if (s.compare(i, 2, "\xef\xbf") == 0 && i + 2 < s.size() &&
          ((unsigned char)s[i + 2] == 0xbe || (unsigned char)s[i + 2] == 0xbf)) {
        out += "\xef\xbf\xbd";
        i += 3;
        continue;
      }
      i += append_utf8(out, s, i);
      continue;
    }
    ++i;
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default:
      /* Control characters are not allowed in XML 1.0. */
      if ((unsigned char)c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        out += '?';
      else
        out += c;
    }
  }
  return out;
}

/* Line width of the pictures: one pixel up to 1000 pixels a side, then one
 * more for every further thousand, so that lines stay visible when a large
 * photograph is shown scaled down. */
int line_thickness(const grey_image &img) {
  int side = std::max(img.width, img.height);
  // Rounds up: a longer side of 1000 gives 1, 1001 gives 2 and 4000 gives 4. The max keeps the
  // width at 1 even for a side of 0.
  return std::max(1, (side + 999) / 1000);
}

/* Clips the segment to the box [lo_x, hi_x] x [lo_y, hi_y] (Liang-Barsky).
 * Returns false when nothing of it is inside. */
bool clip_segment(double &x1, double &y1, double &x2, double &y2, double lo_x,
                  double hi_x, double lo_y, double hi_y) {
  // [t0, t1] is the part of the segment still inside, as fractions of its length. Each box edge
  // can only shrink it.
  double t0 = 0.0, t1 = 1.0;
  const double dx = x2 - x1, dy = y2 - y1;
  // Entry i stands for the left, right, low-y and high-y edge in turn; a point at fraction t is
  // inside that edge when p[i] * t <= q[i]. Negative p means the segment enters across the edge,
  // positive that it leaves.
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x1 - lo_x, hi_x - x1, y1 - lo_y, hi_y - y1};
  for (int i = 0; i < 4; ++i) {
    // Parallel to this edge, so the whole segment lies on one side of it and a division by zero is
    // avoided. A segment of zero length takes this path for all four edges and is kept if its
    // point is in the box.
    if (p[i] == 0.0) {
      if (q[i] < 0.0)
        return false;
      continue;
    }
    // For x from -10.5 to 9.5 and lo_x = -0.5, p is -20 and q is -10, so t is 0.5 and the segment
    // now starts halfway, at x = -0.5.
    double t = q[i] / p[i];
    if (p[i] < 0.0) {
      if (t > t1)
        return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0)
        return false;
      t1 = std::min(t1, t);
    }
  }
  // Both new ends are computed from the old start point, so nothing may be written back until all
  // four values are known.
  const double ax = x1 + t0 * dx, ay = y1 + t0 * dy;
  const double bx = x1 + t1 * dx, by = y1 + t1 * dy;
  x1 = ax;
  y1 = ay;
  x2 = bx;
  y2 = by;
  return true;
}

} // namespace

/* to_chars with a precision prints what printf's %.17g does in the C
 * locale, four times faster than snprintf and whatever the locale. */
void append_double(std::string &out, double v) {
  // The longest result, such as -1.2345678901234567e-308, takes 24 characters, so the conversion
  // cannot run out of room. to_chars writes no terminating null, hence the append up to r.ptr.
  char buf[32];
  const std::to_chars_result r = std::to_chars(
      buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void append_text_records(std::string &out, const detection &d) {
  // 20 characters a field is an estimate to save reallocations, not a limit; the string still
  // grows if the numbers are longer.
  out.reserve(out.size() + std::size_t(d.count) * record_fields * 20);
  for (int i = 0; i < d.count; ++i) {
    const double *r = &d.records[std::size_t(i) * record_fields];
    for (int j = 0; j < record_fields; ++j) {
      if (j)
        out += ' ';
      append_double(out, r[j]);
    }
    out += '\n';
  }
}

// Quotes inside a quoted field are doubled: a"b becomes "a""b". A field without special characters
// is returned unchanged.
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos)
    return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void append_csv_header(std::string &out) {
  out += "image";
  for (const char *name : field_names) {
    out += ',';
    out += name;
  }
  out += '\n';
}

void append_csv_records(std::string &out, const std::string &file,
                        const detection &d) {
  const std::string name = csv_field(file);
  for (int i = 0; i < d.count; ++i) {
    const double *r = &d.records[std::size_t(i) * record_fields];
    out += name;
    for (int j = 0; j < record_fields; ++j) {
      out += ',';
      append_double(out, r[j]);
    }
    out += '\n';
  }
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const unsigned char u = (unsigned char)c;
    if (u >= 0x80) {
      i += append_utf8(out, s, i);
      continue;
    }
    ++i;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (u < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
      } else {
        out += c;
      }
    }
  }
  out += '"';
  return out;
}

namespace {
// JSON has no notation for infinities or NaN, which append_double would write as bare words and so
// break the document.
void append_json_number(std::string &out, double v) {
  if (std::isfinite(v))
    append_double(out, v);
  else
    out += "null";
}
std::string json_number(double v) {
  std::string s;
  append_json_number(s, v);
  return s;
}
} // namespace

// Leaves the "images" array open. append_json_image must follow for each image, with first true
// for the first one only, and append_json_end closes the array and the document.
void append_json_begin(std::string &out, const std::string &version,
                       const detector_params &p) {
  out += "{\n  \"program\": \"torvan-detect\",\n  \"version\": ";
  out += json_string(version);
  out += ",\n  \"parameters\": {\"scale\": " + json_number(p.scale) +
         ", \"sigma_scale\": " + json_number(p.sigma_scale) +
         ", \"quant\": " + json_number(p.quant) +
         ", \"ang_th\": " + json_number(p.ang_th) +
         ", \"log_eps\": " + json_number(p.log_eps) +
         ", \"density_th\": " + json_number(p.density_th) +
         ", \"n_bins\": " + std::to_string(p.n_bins) + "},\n";
  out += "  \"images\": [";
}

void append_json_image(std::string &out, const image_result &r, bool first) {
  // The comma goes before an entry rather than after it, so entries can be streamed without
  // knowing which is the last.
  out += first ? "\n" : ",\n";
  out += "    {\"file\": " + json_string(r.file);
  // A failed image keeps its place in the array, with "error" instead of size, count and segments.
  // A null found is treated the same way, even if ok is set.
  if (!r.ok || !r.found) {
    out += ", \"error\": " + json_string(r.error) + "}";
    return;
  }
  const detection &d = *r.found;
  out += ", \"width\": " + std::to_string(r.width) +
         ", \"height\": " + std::to_string(r.height) +
         ", \"count\": " + std::to_string(d.count) + ", \"segments\": [";
  for (int i = 0; i < d.count; ++i) {
    const double *rec = &d.records[std::size_t(i) * record_fields];
    out += i ? ",\n      {" : "\n      {";
    for (int j = 0; j < record_fields; ++j) {
      if (j)
        out += ", ";
      out += '"';
      out += field_names[j];
      out += "\": ";
      append_json_number(out, rec[j]);
    }
    out += '}';
  }
  out += d.count ? "\n    ]}" : "]}";
}

void append_json_end(std::string &out) { out += "\n  ]\n}\n"; }

std::string base64(const std::vector<unsigned char> &bytes) {
  static const char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact size: every started group of three bytes yields four characters, so 4 bytes give 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit table indices: 1, 2, 3 gives indices 0, 16, 8,
    // 3 and the text AQID.
    unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) |
                 bytes[i + 2];
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // The loop leaves zero, one or two bytes. Missing low bits are zero and '=' fills the group to
  // four characters: a single byte 255 becomes /w==.
  if (i + 1 == bytes.size()) {
    unsigned v = unsigned(bytes[i]) << 16;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The picture is embedded, so the SVG needs no second file. Only the title is escaped, as
// everything else inserted is numbers, base64 or fixed text.
std::string make_svg(const grey_image &img, const detection &d,
                     const std::string &title) {
  const std::string w = std::to_string(img.width);
  const std::string h = std::to_string(img.height);
  std::vector<unsigned char> png =
      encode_png(img.width, img.height, 1, 8, to_display_bytes(img));
  std::string s;
  s.reserve(png.size() * 4 / 3 + std::size_t(d.count) * 200 + 1024);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" "
       "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" +
       w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
  s += "<title>" + xml_escape(title) + ": " + std::to_string(d.count) +
       " segments</title>\n";
  s += "<image x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
       "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" "
       "xlink:href=\"data:image/png;base64,";
  s += base64(png);
  s += "\"/>\n";
  /* The image covers [0, width] x [0, height], so the centre of pixel
   * (x, y), the origin of the records' frame, is at (x + 0.5, y + 0.5). */
  s += "<g id=\"segments\" transform=\"translate(0.5 0.5)\" fill=\"none\" "
       "stroke=\"#ff2020\" stroke-width=\"" +
       std::to_string(line_thickness(img)) +
       "\" stroke-linecap=\"round\" stroke-opacity=\"0.85\">\n";
  for (int i = 0; i < d.count; ++i) {
    const double *r = &d.records[std::size_t(i) * record_fields];
    // The tooltip is rounded for reading and numbers segments from 1; the line's own coordinates
    // keep full precision. Even the longest numbers fit in 160 characters.
    char tip[160];
    std::snprintf(tip, sizeof tip,
                  "%d: (%.6g, %.6g) to (%.6g, %.6g), width %.4g, p %.4g, "
                  "-log10(NFA) %.4g",
                  i + 1, r[0], r[1], r[2], r[3], r[4], r[5], r[6]);
    s += "<line x1=\"" + format_double(r[0]) + "\" y1=\"" +
         format_double(r[1]) + "\" x2=\"" + format_double(r[2]) +
         "\" y2=\"" + format_double(r[3]) + "\"><title>" + tip +
         "</title></line>\n";
  }
  s += "</g>\n</svg>\n";
  return s;
}

std::vector<std::pair<int, int>> segment_pixels(double x1, double y1,
                                                double x2, double y2,
                                                int width, int height) {
  std::vector<std::pair<int, int>> out;
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) ||
      !std::isfinite(y2))
    return out;
  /* Pixel (x, y) covers [x - 0.5, x + 0.5) x [y - 0.5, y + 0.5). */
  if (!clip_segment(x1, y1, x2, y2, -0.5, width - 0.5, -0.5, height - 0.5))
    return out;
  /* One pixel for every integer position along the longer axis, so that
   * each column (or row) the segment crosses gets exactly one pixel. */
  const double dx = x2 - x1, dy = y2 - y1;
  // Stepping along the longer axis keeps the other coordinate's change per step at 1 or less, so
  // the pixels leave no gaps. An exact 45 degree line steps along x.
  const bool along_x = std::fabs(dx) >= std::fabs(dy);
  const double a1 = along_x ? x1 : y1, a2 = along_x ? x2 : y2;
  const double b1 = along_x ? y1 : x1;
  const double da = along_x ? dx : dy, db = along_x ? dy : dx;
  // lround rounds halves away from zero, so an end clipped to -0.5 becomes -1 and one at width -
  // 0.5 becomes width. The range check in the loop drops these.
  const long first = std::lround(a1), last = std::lround(a2);
  const long step = first <= last ? 1 : -1;
  for (long a = first;; a += step) {
    // Measured from the unrounded start, so the pixels follow the true line: (0, 0) to (4, 2)
    // gives y = 0, 1, 1, 2, 2. da is zero only for a single point, which yields at most one pixel.
    const double b = da != 0.0 ? b1 + (double(a) - a1) * (db / da) : b1;
    const long x = along_x ? a : std::lround(b);
    const long y = along_x ? std::lround(b) : a;
    if (x >= 0 && y >= 0 && x < width && y < height)
      out.emplace_back(int(x), int(y));
    if (a == last)
      break;
  }
  return out;
}

std::vector<unsigned char> make_overlay_png(const grey_image &img,
                                            const detection &d) {
  const std::vector<unsigned char> grey = to_display_bytes(img);
  std::vector<unsigned char> rgb;
  resize_large(rgb, grey.size() * 3);
  for (std::size_t i = 0; i < grey.size(); ++i)
    rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
  const int t = line_thickness(img);
  // The brush covers t offsets: 0 to 0 for t = 1, 0 to 1 for 2, -1 to 1 for 3 and -1 to 2 for 4.
  const int lo = -(t - 1) / 2, hi = t / 2;
  for (int i = 0; i < d.count; ++i) {
    const double *r = &d.records[std::size_t(i) * record_fields];
    for (auto [px, py] :
         segment_pixels(r[0], r[1], r[2], r[3], img.width, img.height)) {
      for (int oy = lo; oy <= hi; ++oy)
        for (int ox = lo; ox <= hi; ++ox) {
          const int x = px + ox, y = py + oy;
          // segment_pixels keeps the centre pixel inside the image, but a brush wider than one
          // pixel can still reach over the border.
          if (x < 0 || y < 0 || x >= img.width || y >= img.height)
            continue;
          unsigned char *p =
              &rgb[3 * (std::size_t(y) * std::size_t(img.width) + x)];
          p[0] = 255;
          p[1] = 0;
          p[2] = 0;
        }
    }
  }
  return encode_png(img.width, img.height, 3, 8, rgb);
}

std::vector<unsigned char> make_label_png(const detection &d, bool *saturated) {
  bool capped = false;
  // Two bytes a sample, high byte first as PNG requires: label 300 is stored as 1, 44.
  std::vector<unsigned char> samples(d.labels.size() * 2);
  for (std::size_t i = 0; i < d.labels.size(); ++i) {
    int k = d.labels[i];
    if (k > max_png_label) {
      k = max_png_label;
      capped = true;
    }
    samples[2 * i] = (unsigned char)(k >> 8);
    samples[2 * i + 1] = (unsigned char)(k & 0xff);
  }
  // The caller may pass null when it does not need to know about capping; otherwise the flag is
  // written in both cases, so it need not be initialised.
  if (saturated)
    *saturated = capped;
  return encode_png(d.label_width, d.label_height, 1, 16, samples);
}

} // namespace cli
