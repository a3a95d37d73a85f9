/*
 * options.cpp - command-line parsing, help text and output file names.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>

namespace cli {

namespace {

// With a start position of 0, rfind can only match at the very beginning, so a long argument is
// not scanned for later occurrences.
bool starts_with(const std::string &s, const char *prefix) {
  return s.rfind(prefix, 0) == 0;
}

// One row for each option. The parser needs only this much to find an option and decide whether to
// consume a value; what the value means is settled in apply().
struct option_spec {
  const char *long_name; /* without "--" */
  char short_name;       /* 0: none */
  bool takes_value;
};

// Each long name here must be spelt as in the chain of comparisons in apply(): a row without a
// branch there would be accepted on the command line and then do nothing.
const option_spec option_table[] = {
    {"scale", 0, true},       {"sigma-scale", 0, true},
    {"quant", 0, true},       {"ang-th", 0, true},
    {"log-eps", 0, true},     {"density-th", 0, true},
    {"n-bins", 0, true},      {"format", 'f', true},
    {"output", 'o', true},    {"svg", 0, true},
    {"png", 0, true},         {"labels", 0, true},
    {"jobs", 'j', true},      {"max-pixels", 0, true},
    {"no-progress", 0, false}, {"help", 'h', false},
    {"version", 'V', false},
};

// Matches whole names only, so an abbreviation such as "--form" is unknown. The pointer leads into
// the static table and stays valid for the whole run.
const option_spec *find_long(const std::string &name) {
  for (const auto &o : option_table)
    if (name == o.long_name)
      return &o;
  return nullptr;
}

// Rows without a short form hold 0, so c must not be 0. The parser keeps to this by passing the
// second character of an argument that has at least two.
const option_spec *find_short(char c) {
  for (const auto &o : option_table)
    if (o.short_name == c)
      return &o;
  return nullptr;
}

// Converts one value and stores it in opt, throwing usage_error when it is unusable. Each call
// overwrites the field, so the last of several "--scale" options wins. For options that take no
// value, the value argument is empty and unused.
void apply(options &opt, const option_spec &o, const std::string &value) {
  // Messages use the long name even when the short form was typed: "-j x" is reported as "--jobs:
  // 'x' is not an integer".
  const std::string name = std::string("--") + o.long_name;
  const std::string key = o.long_name;
  if (key == "scale")
    opt.params.scale = parse_double(name, value);
  else if (key == "sigma-scale")
    opt.params.sigma_scale = parse_double(name, value);
  else if (key == "quant")
    opt.params.quant = parse_double(name, value);
  else if (key == "ang-th")
    opt.params.ang_th = parse_double(name, value);
  else if (key == "log-eps")
    opt.params.log_eps = parse_double(name, value);
  else if (key == "density-th")
    opt.params.density_th = parse_double(name, value);
  else if (key == "n-bins")
    /* The detector's own check reports values below 1. */
    opt.params.n_bins = int(parse_integer(name, value, INT32_MIN, INT32_MAX));
  else if (key == "format") {
    if (value == "text")
      opt.format = record_format::text;
    else if (value == "csv")
      opt.format = record_format::csv;
    else if (value == "json")
      opt.format = record_format::json;
    else
      throw usage_error("--format: '" + value +
                        "' is not one of text, csv, json");
  } else if (key == "output") {
    // Unlike the picture options below, "-" is accepted here, since the records may go to standard
    // output.
    if (value.empty())
      throw usage_error("--output: empty file name");
    opt.output = value;
  } else if (key == "svg" || key == "png" || key == "labels") {
    // An empty string in these fields means that the picture was not asked for, so an empty value
    // would be silently ignored if it were let through.
    if (value.empty() || value == "-")
      throw usage_error(name + ": give a file, a directory or a pattern");
    (key == "svg" ? opt.svg : key == "png" ? opt.png : opt.labels) = value;
  } else if (key == "jobs")
    opt.jobs = unsigned(parse_integer(name, value, 1, 1024));
  else if (key == "max-pixels")
    opt.max_pixels = std::uint64_t(
        parse_integer(name, value, 1, std::int64_t(1) << 40));
  else if (key == "no-progress")
    opt.progress = false;
  else if (key == "help")
    opt.help = true;
  else if (key == "version")
    opt.version = true;
}

} // namespace

// The whole text must be one number. strtod by itself would skip leading white space and stop
// quietly at the first foreign character, so both are checked: "0.8x" leaves end at the 'x' and is
// refused. A value too large for a double, such as "1e999", comes back infinite and fails the
// finite check.
double parse_double(const std::string &option, const std::string &text) {
  const char *s = text.c_str();
  char *end = nullptr;
  double v = text.empty() || std::isspace((unsigned char)s[0])
                 ? 0.0
                 : std::strtod(s, &end);
  // The first two tests repeat those that kept strtod from being called. They must stay ahead of
  // *end, because end is still null in those cases.
  if (text.empty() || std::isspace((unsigned char)s[0]) || end == s ||
      *end != '\0')
    throw usage_error(option + ": '" + text + "' is not a number");
  /* Not-a-number and infinite values would pass the detector's range
   * checks (every comparison with them is false) and leave the
   * sub-sampling size undefined, so they are refused here. */
  if (!std::isfinite(v))
    throw usage_error(option + ": '" + text + "' is not a finite number");
  return v;
}

// Reads a decimal integer within lo and hi, both included. As in parse_double, nothing may precede
// or follow it: "0x10" stops at the 'x' and is not an integer.
long long parse_integer(const std::string &option, const std::string &text,
                        long long lo, long long hi) {
  const char *s = text.c_str();
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // make a good number look out of range.
  errno = 0;
  long long v = 0;
  if (!text.empty() && !std::isspace((unsigned char)s[0]))
    v = std::strtoll(s, &end, 10);
  if (text.empty() || std::isspace((unsigned char)s[0]) || end == s ||
      *end != '\0')
    throw usage_error(option + ": '" + text + "' is not an integer");
  // On overflow v is only the nearest long long, which is why ERANGE is tested as well as the
  // bounds and why the message quotes the text instead of v.
  if (errno == ERANGE || v < lo || v > hi)
    throw usage_error(option + ": " + text + " is out of range (" +
                      std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return v;
}

// Walks the arguments once, from left to right; options and inputs may be mixed, and inputs keep
// their order, which later gives {index} and the order of the records. The first error ends the
// parse, even if "--help" came before it.
options parse_command_line(const std::vector<std::string> &args) {
  options opt;
  bool only_inputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // A lone "-" is an input, and so is an empty argument; testing for these first means that what
    // goes on below has at least two characters and starts with '-'.
    if (only_inputs || a == "-" || a.empty() || a[0] != '-') {
      // This holds after "--" too, where "-" still stands for standard input.
      if (a == "-" && std::count(opt.inputs.begin(), opt.inputs.end(), "-"))
        throw usage_error("standard input ('-') can be read only once");
      opt.inputs.push_back(a);
      continue;
    }
    // Only the first "--" is a marker. A second one is caught by the branch above and becomes an
    // input name.
    if (a == "--") {
      only_inputs = true;
      continue;
    }
    const option_spec *o = nullptr;
    std::string value;
    bool have_value = false;
    std::string shown;
    if (starts_with(a, "--")) {
      std::string name = a.substr(2);
      // Splits at the first '=', so "--output=a=b" gives the value "a=b". "--svg=" counts as
      // having an empty value, which apply() refuses, and does not take the next argument.
      std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        have_value = true;
      }
      o = find_long(name);
      shown = "--" + name;
      if (!o)
        throw usage_error("unknown option '" + shown + "'");
      if (have_value && !o->takes_value)
        throw usage_error(shown + " takes no value");
    } else {
      o = find_short(a[1]);
      shown = a.substr(0, 2);
      if (!o)
        throw usage_error("unknown option '" + shown + "'");
      // The rest of a short option is its value: "-j4" gives "4", and "-f=csv" gives "=csv", which
      // is no known format. Options without a value cannot be joined, so "-hV" is refused.
      if (a.size() > 2) {
        if (!o->takes_value)
          throw usage_error("unknown option '" + a + "'");
        value = a.substr(2);
        have_value = true;
      }
    }
    if (o->takes_value && !have_value) {
      if (i + 1 >= args.size())
        throw usage_error(shown + " needs a value");
      // The next argument is taken whatever it looks like, which lets "--log-eps -1" work; it also
      // means "-o --svg" names a file "--svg". Advancing i keeps it from being parsed again.
      value = args[++i];
    }
    apply(opt, *o, value);
  }
  if (!opt.help && !opt.version && opt.inputs.empty())
    throw usage_error("no input image given");
  return opt;
}

// The defaults in brackets and the limits are plain text, not taken from the options structure, so
// a change of either must be made here as well.
std::string help_text() {
  return R"(Usage: torvan-detect [OPTION]... IMAGE...

Finds straight line segments in PNG, JPEG, PGM and PPM images with torvan's
line segment detector, and writes one record a segment:

    x1 y1 x2 y2 width p log_nfa

(x1, y1) and (x2, y2) are the end points and width the width of the
segment's rectangle, in pixels of the input image; p is the angle precision
(angle tolerance / 180 degrees); log_nfa is -log10(NFA), the larger the more
significant.  Numbers are printed with 17 significant digits, which read back
to the same double.

Coordinates: x runs along the width (left to right), y down the height (top
to bottom), and the origin (0, 0) is the centre of the top-left pixel; pixel
(x, y) is element img[x + y * X] of the detector library, X the width.  In
MATLAB or Octave, torvan takes x down the rows of the matrix and fixes
quant at 0, so with --quant 0 the same records come from
torvan(double(imread(f))', scale, sigma_scale), with the transpose.

Images: IMAGE '-' reads standard input.  The format is told by the file's
content, not its name; the stored raster is analysed as it is (no EXIF
rotation, gamma or colour profile is applied).  Colour is turned into grey
as 0.299 R + 0.587 G + 0.114 B (ITU-R BT.601), in double, unrounded
(R = G = B keeps its value); alpha and transparency are ignored.  Samples
keep the file's scale: 0..255 for 8-bit files, 0..65535 for 16-bit PNG,
0..maxval for PGM and PPM (1-, 2- and 4-bit grey PNG are widened to 0..255).

Detector tuning (defaults are those of the library's lsd()):
      --scale S        sub-sampling factor; 1 analyses the image as it is [0.8]
      --sigma-scale S  Gaussian sigma of the sub-sampling, sigma_scale/scale
                       source pixels when shrinking [0.6]
      --quant Q        bound of the gradient quantisation error [2]
      --ang-th A       angle tolerance in degrees, in (0, 180) [22.5]
      --log-eps E      detection threshold on -log10(NFA) [0]
      --density-th D   least density of region pixels in the rectangle,
                       in [0, 1] [0.7]
      --n-bins N       bins of the gradient ordering [1024]
  The detector checks these values; its message is reported for each image.

Records:
  -f, --format F       text (default), csv or json
  -o, --output T       '-' for standard output (default), a FILE for all
                       images, or a per-image pattern or directory (below)

Pictures, written only when asked for (one file an image):
      --svg T          SVG of the grey image with the segments over it
      --png T          PNG of the grey image with the segments in red
      --labels T       region label image as a 16-bit grey PNG: 0 for no
                       segment, k for a pixel of the k-th record.  It has the
                       size of the analysed image, ceil(width * scale) x
                       ceil(height * scale); labels above 65535 are stored
                       as 65535, with a warning.

Batch and limits:
  -j, --jobs N         images processed at the same time [cores available];
                       the cores are shared out between them (LSD_THREADS
                       threads a detection, cores / N unless set)
      --no-progress    no progress bar (it is drawn on standard error only
                       when that is a terminal)
      --max-pixels N   refuse images of more than N pixels [100000000]
  -h, --help           this text
  -V, --version        version of the program and its image libraries

Output names: T is a plain file name, a directory, or a pattern.
  A directory (T ends in '/', on Windows also '\', or is an existing
  directory; it is created when missing) receives NAME.txt, NAME.csv or
  NAME.json for records, NAME.svg, NAME.png and NAME.labels.png.
  A pattern may hold
    {name}   the input's file name without directory and last extension
    {index}  its position among the inputs, from 1, zero-padded to the
             width of the input count
    {dir}    its directory ('.' when it has none)
  and its directory must exist; a directory with placeholders ('{dir}/')
  is a pattern too, of NAME.svg and the like in it.
  With several inputs, --svg, --png and --labels need a directory or a
  pattern; two inputs that would write the same file are refused.

Several images in one records stream: text puts a line '# IMAGE' before the
records of each image ('# error: REASON' after it when the image could not
be read or analysed), CSV names the image in its first column (always
present), JSON has one entry an image in its "images" list.  With one image,
text holds the records only.  Records come in the order of the inputs,
whatever --jobs is; a picture that cannot be written is reported on standard
error and in the exit status, not in the stream.

Exit status:
  0  every image was read, analysed and written
  1  some image failed; each failure is reported on standard error with the
     file name and the reason, and the other images are still processed
  2  bad command line; nothing was processed
)";
}

namespace {

/* Separators of directories in a path: '/', and on Windows '\\' too. */
#ifdef _WIN32
const char *const separators = "/\\";
#else
const char *const separators = "/";
#endif

// strchr also finds the terminating zero of the separator list, so the test of c keeps a null
// character from counting as a separator.
bool is_separator(char c) { return std::strchr(separators, c) && c; }

} // namespace

// A trailing separator decides without looking at the disk, so "out/" is a directory even before
// it exists. Plain "out" is one only if it exists as a directory now, which makes the answer
// depend on when the question is asked.
bool is_directory_target(const std::string &target) {
  if (!target.empty() && is_separator(target.back()))
    return true;
  if (has_placeholder(target))
    return false;
  // With an error code, a missing or unreadable path gives false instead of an exception, and the
  // target is then taken as a file name.
  std::error_code ec;
  return std::filesystem::is_directory(native_path(target), ec);
}

// An opening brace alone is enough: "a{b" counts as a pattern so that expand() can refuse it,
// while "a}b" is an ordinary name.
bool has_placeholder(const std::string &target) {
  return target.find('{') != std::string::npos;
}

std::string input_name(const std::string &input) {
  if (input == "-")
    return "stdin";
  std::string base = input;
  // "photos/" gives "photos" rather than an empty name; the size test leaves a lone "/" in place.
  while (base.size() > 1 && is_separator(base.back()))
    base.pop_back();
  std::size_t slash = base.find_last_of(separators);
#ifdef _WIN32
  /* C:cat.png names cat.png in the current directory of drive C. */
  if (slash == std::string::npos && base.size() > 2 && base[1] == ':')
    slash = 1;
#endif
  if (slash != std::string::npos)
    base = base.substr(slash + 1);
  // Only the last extension goes, so "cat.tar.gz" becomes "cat.tar". A dot in first place is part
  // of the name, and ".hidden" stays whole.
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0)
    base = base.substr(0, dot);
  return base;
}

namespace {
std::string input_dir(const std::string &input) {
  std::size_t slash = input.find_last_of(separators);
#ifdef _WIN32
  /* C:\cat.png: the root of drive C, with its separator */
  if (slash == 2 && input[1] == ':' && std::isalpha((unsigned char)input[0]))
    return input.substr(0, 3);
#endif
  // An empty result would turn "{dir}/x.svg" into "/x.svg", a file in the root directory.
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return input.substr(0, 1);
  return input.substr(0, slash);
}

/* The pattern's file for the input; messages name the target as given. */
std::string expand(const std::string &target, const std::string &given,
                   const std::string &input, std::size_t index,
                   std::size_t count) {
  std::string out;
  // The loop header does not advance i: the copying branch steps by one character, and a
  // placeholder jumps past its '}'. Inserted text is not scanned again, so braces in an input's
  // name are kept literally.
  for (std::size_t i = 0; i < target.size();) {
    if (target[i] != '{') {
      out += target[i++];
      continue;
    }
    std::size_t close = target.find('}', i);
    if (close == std::string::npos)
      throw usage_error("'" + given + "': '{' without '}'");
    const std::string key = target.substr(i + 1, close - i - 1);
    if (key == "name") {
      out += input_name(input);
    } else if (key == "index") {
      // index counts from 0 and is shown from 1. With 12 inputs the width is 2, so index 4 becomes
      // "05"; the padding makes names sort in input order.
      std::string n = std::to_string(index + 1);
      std::size_t width = std::to_string(count).size();
      out += std::string(width > n.size() ? width - n.size() : 0, '0') + n;
    } else if (key == "dir") {
      out += input_dir(input);
    } else {
      throw usage_error("'" + given + "': unknown placeholder {" + key +
                        "} (known: {name}, {index}, {dir})");
    }
    i = close + 1;
  }
  return out;
}
} // namespace

// Chooses between three forms of target. For input "in/cat.png" and suffix ".svg", an existing
// directory "out" gives "out/cat.svg", "{dir}/" gives "in/cat.svg", and "all.svg" stays as it is.
// The suffix is used only for directories.
std::string output_path(const std::string &target, const std::string &input,
                        std::size_t index, std::size_t count,
                        const std::string &suffix) {
  if (is_directory_target(target)) {
    /* a directory with placeholders ("{dir}/") is the pattern of the file
     * NAME.suffix in it */
    if (has_placeholder(target))
      return expand(target + "{name}" + suffix, target, input, index, count);
    std::string dir = target;
    // An existing directory may be given without its final separator. dir cannot be empty here, as
    // an empty target is not a directory target, so back() is valid.
    if (!is_separator(dir.back()))
      dir += '/';
    return dir + input_name(input) + suffix;
  }
  // A plain file name has no '{' and passes through unchanged.
  return expand(target, target, input, index, count);
}

} // namespace cli
