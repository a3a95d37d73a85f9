// Replays the recorded call sequences of tests/data/sweep through the core
// and compares every sum, as %.17g text, and the fill count after each call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brindal_core.h"
#include "sweep_test_support.h"

namespace {

namespace fs = std::filesystem;

// Just enough JSON for the sequence files: objects, arrays, numbers, true,
// false, null and strings without escapes.  Numbers go through strtod,
// which rounds correctly.
struct json {
  // kind says which of the fields below holds the value; the others keep their defaults, so
  // reading number from a value that is not a number gives 0.
  enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<json> items;
  std::vector<std::pair<std::string, json>> members;

  // Searches in file order, so the first of two equal keys wins. The result points into members
  // and lasts only as long as this object stays unchanged.
  const json *find(const std::string &key) const {
    for (const auto &m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
};

// Recursive descent over zero-terminated text that the reader does not own. Each method leaves p
// just past what it has consumed.
struct json_reader {
  const char *p;
  // Goes from true to false and is never set back. The container loops test it, so a failure in a
  // nested value also ends the loops around it.
  bool ok = true;

  void space() {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
  }
  // Moves p only on a full match, so value() can try one word after another from the same
  // position. strncmp stops at the terminator, so a short tail is simply no match.
  bool literal(const char *word) {
    const std::size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  // The caller must have seen the opening quote at p, since it is skipped unchecked. If the text
  // ends before the closing quote, ok is cleared and p stays on the terminator.
  std::string string() {
    std::string s;
    ++p;  // opening quote
    while (*p && *p != '"') s += *p++;
    if (*p != '"') ok = false;
    else ++p;
    return s;
  }
  // The first character after white space picks the kind. Objects and arrays call value() again
  // for their contents, and whatever fits no other kind is tried as a number.
  json value() {
    json v;
    space();
    if (*p == '{') {
      v.kind = json::OBJECT;
      ++p;
      space();
      while (ok && *p != '}') {
        space();
        if (*p != '"') { ok = false; break; }
        std::string key = string();
        space();
        if (*p++ != ':') { ok = false; break; }
        v.members.emplace_back(key, value());
        space();
        if (*p == ',') ++p;
        else if (*p != '}') ok = false;
      }
      // The closing bracket is consumed only on success; after a failure p need not be on one.
      if (ok) ++p;
    } else if (*p == '[') {
      v.kind = json::ARRAY;
      ++p;
      space();
      while (ok && *p != ']') {
        v.items.push_back(value());
        space();
        if (*p == ',') ++p;
        else if (*p != ']') ok = false;
      }
      if (ok) ++p;
    } else if (*p == '"') {
      v.kind = json::STRING;
      v.text = string();
    } else if (literal("true") || literal("false")) {
      v.kind = json::BOOL;
      // literal() has already moved p past the word, so the test looks backwards: "true" ends in
      // "ue" and "false" in "se", which makes p[-2] the deciding character.
      v.boolean = p[-1] == 'e' && p[-2] == 'u';
    } else if (literal("null")) {
      v.kind = json::NUL;
    } else {
      char *end = nullptr;
      v.kind = json::NUMBER;
      v.number = std::strtod(p, &end);
      // strtod sets end to p when it can convert nothing, which also covers empty text and unknown
      // words.
      if (end == p) ok = false;
      p = end;
    }
    return v;
  }
};

// A file that cannot be opened yields an empty string, which the JSON reader then rejects as a
// value.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One step of a sequence: the release call or a computing call.
struct sweep_step {
  bool release = false;
  sweep_args args;
};

matrix matrix_from_json(const json &rows) {
  std::vector<std::vector<double>> r;
  for (const json &row : rows.items) {
    r.emplace_back();
    for (const json &v : row.items) r.back().push_back(v.number);
  }
  return matrix_from_rows(r);
}

// *problem must be empty on entry, because it is tested after each computing call's names are
// checked. On failure it holds the reason, and the steps returned are incomplete.
std::vector<sweep_step> load_json_sequence(const fs::path &path, std::string *problem) {
  const std::string text = read_file(path);
  // The reader points into text, so text has to outlive it; the parsed tree holds its own copies.
  json_reader reader{text.c_str()};
  const json root = reader.value();
  std::vector<sweep_step> steps;
  if (!reader.ok || root.kind != json::ARRAY) {
    *problem = "unreadable JSON";
    return steps;
  }
  for (const json &call : root.items) {
    sweep_step step;
    if (const json *r = call.find("release")) {
      step.release = r->boolean;
    } else {
      // All names are checked before the unguarded find() dereferences below. When several are
      // missing, the message names the last one in this list.
      const char *names[] = {"start_level", "num_levels", "max_slope", "first_offset", "num_offsets",
                             "first_column", "reset", "num_strips", "positions", "samples"};
      for (const char *name : names)
        if (!call.find(name)) *problem = std::string("missing ") + name;
      if (!problem->empty()) return steps;
      sweep_args &a = step.args;
      a.start_level = call.find("start_level")->number;
      a.num_levels = call.find("num_levels")->number;
      a.max_slope = call.find("max_slope")->number;
      a.first_offset = call.find("first_offset")->number;
      a.num_offsets = call.find("num_offsets")->number;
      a.first_column = call.find("first_column")->number;
      a.reset = call.find("reset")->number;
      a.num_strips = call.find("num_strips")->number;
      a.positions = matrix_from_json(*call.find("positions"));
      a.samples = matrix_from_json(*call.find("samples"));
    }
    steps.push_back(step);
  }
  return steps;
}

// Takes the hexadecimal digits of the 64-bit pattern, so no decimal rounding is involved:
// 3ff0000000000000 becomes 1.0.
double from_bits(const std::string &hex) {
  const std::uint64_t bits = std::strtoull(hex.c_str(), nullptr, 16);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Expects the tag to have been read already. The rest of the line is the row count, the column
// count and then the elements as bit patterns, kept in file order.
matrix matrix_from_calls_line(std::istringstream &line) {
  matrix m;
  std::string hex;
  line >> m.rows >> m.cols;
  while (line >> hex) m.data.push_back(from_bits(hex));
  return m;
}

// The same sequences in the bit-pattern form that the Octave replay reads
// (see tests/data/sweep/to_calls.py).
std::vector<sweep_step> load_calls_sequence(const fs::path &path) {
  std::ifstream in(path);
  std::vector<sweep_step> steps;
  std::string text;
  // One record per line: "release" and "call" each open a new step, while "positions" and
  // "samples" fill in the step opened last.
  while (std::getline(in, text)) {
    std::istringstream line(text);
    std::string tag;
    line >> tag;
    if (tag == "release") {
      steps.emplace_back();
      steps.back().release = true;
    } else if (tag == "call") {
      steps.emplace_back();
      sweep_args &a = steps.back().args;
      // The order here is the order of the words on a "call" line, so the two must change
      // together.
      double *scalars[] = {&a.start_level,  &a.num_levels, &a.max_slope, &a.first_offset,
                           &a.num_offsets,  &a.first_column, &a.reset,   &a.num_strips};
      std::string hex;
      for (double *s : scalars) {
        line >> hex;
        *s = from_bits(hex);
      }
    } else if (tag == "positions" && !steps.empty()) {
      steps.back().args.positions = matrix_from_calls_line(line);
    } else if (tag == "samples" && !steps.empty()) {
      steps.back().args.samples = matrix_from_calls_line(line);
    }
  }
  return steps;
}

// Blank lines are dropped so that they do not shift the index of the expected results.
std::vector<std::string> read_lines(const fs::path &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Sums of 0.5 and 2 with a counter of 3 give "0.5 2 counter=3". Seventeen significant digits are
// enough to tell any two different finite doubles apart.
std::string describe(const std::vector<double> &sums, std::uint64_t counter) {
  std::string out;
  char buf[64];
  for (double v : sums) {
    std::snprintf(buf, sizeof buf, "%.17g ", v);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "counter=%llu", static_cast<unsigned long long>(counter));
  return out + buf;
}

std::vector<fs::path> sequences() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(SWEEP_DATA_DIR))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  // Directory iteration has no specified order; sorting keeps the runs and their traces
  // repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Stricter than ==: 0.0 and -0.0 differ, while NaNs with the same bits match. Empty vectors skip
// memcmp because their data() may be null.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(sweep_conformance, every_recorded_sequence_replays_exactly) {
  const std::vector<fs::path> files = sequences();
  // Without a fixed count, an empty or incomplete directory would let the loop pass with little or
  // nothing checked.
  ASSERT_EQ(files.size(), 10u) << "sequences in " << SWEEP_DATA_DIR;
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string problem;
    const std::vector<sweep_step> steps = load_json_sequence(file, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    const std::vector<std::string> expected = read_lines(fs::path(file).replace_extension(".expected"));

    g_heap = {};
    // One cache serves the whole sequence, so each result may depend on the calls before it and
    // the steps must run in order.
    sweep_cache cache = {};
    // Counts computing calls only, as a release has no expected line: for call, release, call the
    // results are compared with expected[0] and expected[1].
    std::size_t computed = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      if (steps[i].release) {
        free_sweep_cache(&cache, &kHeapAllocator);
        continue;
      }
      std::vector<double> sums;
      sweep_error err = {};
      ASSERT_EQ(run_sweep_call(&cache, steps[i].args, &sums, &err), SWEEP_OK) << err.message;
      ASSERT_LT(computed, expected.size());
      EXPECT_EQ(describe(sums, cache.counter), expected[computed]);
      ++computed;
    }
    // Catches surplus expected lines, which the bound check inside the loop cannot see.
    EXPECT_EQ(computed, expected.size());
    // Runs even if the last step was a release, so freeing has to work on an already released
    // cache. Only after it must the live count be back at zero.
    free_sweep_cache(&cache, &kHeapAllocator);
    EXPECT_EQ(g_heap.live, 0);
  }
}

// The Octave replay reads the .calls files; they must hold exactly the
// JSON's values (rerun to_calls.py when a sequence changes).
TEST(sweep_conformance, bit_pattern_copies_match_the_json) {
  for (const fs::path &file : sequences()) {
    SCOPED_TRACE(file.filename().string());
    std::string problem;
    const std::vector<sweep_step> from_json = load_json_sequence(file, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    const std::vector<sweep_step> from_calls = load_calls_sequence(fs::path(file).replace_extension(".calls"));
    // Has to stop the test on a mismatch, since the loop indexes both vectors by the same i.
    ASSERT_EQ(from_calls.size(), from_json.size());
    for (std::size_t i = 0; i < from_json.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      const sweep_step &a = from_json[i];
      const sweep_step &b = from_calls[i];
      ASSERT_EQ(a.release, b.release);
      // The loaders fill no arguments for a release, so there is nothing more to compare.
      if (a.release) continue;
      const std::vector<double> sa = {a.args.start_level, a.args.num_levels, a.args.max_slope,
                                      a.args.first_offset, a.args.num_offsets, a.args.first_column,
                                      a.args.reset, a.args.num_strips};
      const std::vector<double> sb = {b.args.start_level, b.args.num_levels, b.args.max_slope,
                                      b.args.first_offset, b.args.num_offsets, b.args.first_column,
                                      b.args.reset, b.args.num_strips};
      EXPECT_TRUE(same_bits(sa, sb));
      // The shape is compared separately because a 2 by 3 and a 3 by 2 matrix can hold identical
      // data.
      EXPECT_EQ(a.args.positions.rows, b.args.positions.rows);
      EXPECT_EQ(a.args.positions.cols, b.args.positions.cols);
      EXPECT_TRUE(same_bits(a.args.positions.data, b.args.positions.data));
      EXPECT_EQ(a.args.samples.rows, b.args.samples.rows);
      EXPECT_EQ(a.args.samples.cols, b.args.samples.cols);
      EXPECT_TRUE(same_bits(a.args.samples.data, b.args.samples.data));
    }
  }
}

}  // namespace
