// Command-line parsing and the naming of per-image output files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "options.h"

namespace {

// Checks how argument lists become an options value, which ones are refused and with what message,
// and how output paths are built from a target pattern and an input name. Accepted command lines
// go through a helper that lets an exception fail the test, while refused ones go through a second
// helper that turns the usage error into text. The larger tests are tables, with the failing row
// printed beside the mismatch.
cli::options parse(std::vector<std::string> args) {
  return cli::parse_command_line(args);
}

// Gives the text of the usage error, or "(accepted)" when parsing succeeds, so a bad value that
// slips through shows up plainly in the failure output. Other exception types are not caught and
// fail the test.
std::string usage_message(std::vector<std::string> args) {
  try {
    cli::parse_command_line(args);
  } catch (const cli::usage_error &e) {
    return e.what();
  }
  return "(accepted)";
}

} // namespace

TEST(command_line, defaults_are_those_of_lsd) {
  cli::options o = parse({"a.png"});
  EXPECT_EQ(o.params.scale, 0.8);
  EXPECT_EQ(o.params.sigma_scale, 0.6);
  EXPECT_EQ(o.params.quant, 2.0);
  EXPECT_EQ(o.params.ang_th, 22.5);
  EXPECT_EQ(o.params.log_eps, 0.0);
  EXPECT_EQ(o.params.density_th, 0.7);
  EXPECT_EQ(o.params.n_bins, 1024);
  EXPECT_EQ(o.format, cli::record_format::text);
  EXPECT_EQ(o.output, "-");
  // Zero means that no job count was given. It can't be confused with a user's choice, since "-j
  // 0" is refused below.
  EXPECT_EQ(o.jobs, 0u);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.png"}));
}

TEST(command_line, every_tuning_value_in_both_spellings) {
  // The value after "--log-eps" starts with a dash and must still be taken as its value, not as
  // another option.
  cli::options o = parse({"--scale", "1", "--sigma-scale=0.25", "--quant", "0",
                          "--ang-th=30", "--log-eps", "-1.5",
                          "--density-th=1", "--n-bins", "256", "x.pgm"});
  EXPECT_EQ(o.params.scale, 1.0);
  EXPECT_EQ(o.params.sigma_scale, 0.25);
  EXPECT_EQ(o.params.quant, 0.0);
  EXPECT_EQ(o.params.ang_th, 30.0);
  EXPECT_EQ(o.params.log_eps, -1.5);
  EXPECT_EQ(o.params.density_th, 1.0);
  EXPECT_EQ(o.params.n_bins, 256);
  // Values outside the detector's ranges are its business, not the parser's.
  o = parse({"--scale", "-2", "--ang-th", "180", "--n-bins", "-5", "x"});
  EXPECT_EQ(o.params.scale, -2.0);
  EXPECT_EQ(o.params.ang_th, 180.0);
  EXPECT_EQ(o.params.n_bins, -5);
}

TEST(command_line, outputs_jobs_and_inputs) {
  cli::options o =
      parse({"-f", "json", "-oout/", "--svg", "s/{name}.svg", "--png=p/",
             "--labels", "l/", "-j3", "--no-progress", "--max-pixels", "100",
             "a.png", "-", "--", "--scale", "-b.png"});
  // The short options appear here in both forms: "-f json" with the value apart, "-oout/" and
  // "-j3" with it attached.
  EXPECT_EQ(o.format, cli::record_format::json);
  EXPECT_EQ(o.output, "out/");
  EXPECT_EQ(o.svg, "s/{name}.svg");
  EXPECT_EQ(o.png, "p/");
  EXPECT_EQ(o.labels, "l/");
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_FALSE(o.progress);
  EXPECT_EQ(o.max_pixels, 100u);
  // A lone "-" is an input, and "--" ends the options. The "--scale" after it is therefore a file
  // name and doesn't swallow "-b.png" as its value.
  EXPECT_EQ(o.inputs,
            (std::vector<std::string>{"a.png", "-", "--scale", "-b.png"}));
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-V"}).version);
}

TEST(command_line, bad_values_are_refused_with_the_option_named) {
  struct tc {
    std::vector<std::string> args;
    const char *message;
  };
  // Each message needs to be only a part of the real one. Numbers must be used up to the last
  // character and may not start with a space, and "1e999" is refused because it overflows a double
  // to infinity. 2147483648 is one above INT_MAX, while the twenty-digit value doesn't fit in 64
  // bits either, so that row checks only the end of the message.
  const tc cases[] = {
      {{"--scale", "abc", "x"}, "--scale: 'abc' is not a number"},
      {{"--scale", "", "x"}, "--scale: '' is not a number"},
      {{"--scale", "0.5x", "x"}, "--scale: '0.5x' is not a number"},
      {{"--scale", " 0.5", "x"}, "--scale: ' 0.5' is not a number"},
      {{"--sigma-scale", "nan", "x"}, "--sigma-scale: 'nan' is not a finite"},
      {{"--quant", "inf", "x"}, "--quant: 'inf' is not a finite"},
      {{"--ang-th", "1e999", "x"}, "--ang-th: '1e999' is not a finite"},
      {{"--log-eps=", "x"}, "--log-eps: '' is not a number"},
      {{"--density-th", "0,7", "x"}, "--density-th: '0,7' is not a number"},
      {{"--n-bins", "1.5", "x"}, "--n-bins: '1.5' is not an integer"},
      {{"--n-bins", "2147483648", "x"}, "--n-bins: 2147483648 is out of range"},
      {{"--n-bins", "99999999999999999999", "x"}, "is out of range"},
      {{"-j", "0", "x"}, "-jobs: 0 is out of range (1 to 1024)"},
      {{"--jobs=many", "x"}, "--jobs: 'many' is not an integer"},
      {{"--max-pixels", "0", "x"}, "--max-pixels: 0 is out of range"},
      {{"--format", "xml", "x"}, "--format: 'xml' is not one of text, csv, json"},
      {{"--svg", "-", "x"}, "--svg: give a file"},
      {{"--scale"}, "--scale needs a value"},
      {{"--frobnicate", "x"}, "unknown option '--frobnicate'"},
      {{"-z", "x"}, "unknown option '-z'"},
      {{"--no-progress=yes", "x"}, "--no-progress takes no value"},
      {{"--scale", "1"}, "no input image given"},
      {{"-", "a.png", "-"}, "standard input ('-') can be read only once"},
  };
  for (const tc &c : cases) {
    const std::string msg = usage_message(c.args);
    EXPECT_NE(msg.find(c.message), std::string::npos)
        << "args " << ::testing::PrintToString(c.args) << ": " << msg;
  }
  // The limits themselves are accepted.
  EXPECT_EQ(parse({"--n-bins", "2147483647", "x"}).params.n_bins, INT_MAX);
  // INT_MIN has no positive counterpart in an int, so a parser that read the digits first and
  // negated afterwards in int would fail here.
  EXPECT_EQ(parse({"--n-bins", "-2147483648", "x"}).params.n_bins, INT_MIN);
  EXPECT_EQ(parse({"-j", "1024", "x"}).jobs, 1024u);
}

TEST(output_names, patterns_and_directories) {
  struct tc {
    const char *target, *input;
    // The index counts from zero, but {index} prints from one, padded with zeros to the width of
    // the count: index 6 of 100 gives "007", and index 9 of 10 gives "10".
    size_t index, count;
    const char *want;
  };
  // {name} loses the directory and only the last extension, so "cat.tar.gz" gives "cat.tar", while
  // the leading dot of ".hidden" doesn't start an extension. {dir} is "." for a bare file name,
  // which keeps "{dir}/{name}" relative instead of pointing at the root. A target ending in a
  // slash gets the name plus the extension passed as the last argument.
  const tc cases[] = {
      {"out.svg", "a/b/cat.jpg", 0, 1, "out.svg"},
      {"{name}.svg", "a/b/cat.jpg", 0, 1, "cat.svg"},
      {"res/{name}-{index}.png", "cat.tar.gz", 6, 100, "res/cat.tar-007.png"},
      {"{index}", "x.png", 9, 10, "10"},
      {"{dir}/{name}.labels.png", "a/b/cat.jpg", 0, 1, "a/b/cat.labels.png"},
      {"{dir}/{name}.svg", "cat.jpg", 0, 1, "./cat.svg"},
      {"{dir}-{name}", "/cat.jpg", 0, 1, "/-cat"},
      {"svgs/", "a/b/.hidden", 0, 2, "svgs/.hidden.svg"},
      {"svgs/", "a/b/noext", 0, 2, "svgs/noext.svg"},
      {"svgs/", "-", 0, 2, "svgs/stdin.svg"},
  };
  for (const tc &c : cases)
    EXPECT_EQ(cli::output_path(c.target, c.input, c.index, c.count, ".svg"),
              c.want)
        << c.target << " " << c.input;
  // A misspelt or unclosed placeholder must throw; taken literally, it would give every input the
  // same output path.
  EXPECT_THROW(cli::output_path("{nmae}.svg", "a.png", 0, 1, ".svg"),
               cli::usage_error);
  EXPECT_THROW(cli::output_path("{name.svg", "a.png", 0, 1, ".svg"),
               cli::usage_error);
  // An existing directory counts as a directory target without the slash.
  const std::string tmp = std::filesystem::temp_directory_path().string();
  EXPECT_TRUE(cli::is_directory_target(tmp));
  EXPECT_FALSE(cli::is_directory_target(tmp + "/{name}"));
  // A path that doesn't exist and has no trailing slash is taken as a file name.
  EXPECT_FALSE(cli::is_directory_target(tmp + "/not-there-at-all.svg"));
}

#ifdef _WIN32
TEST(output_names, windows_paths_with_backslashes_and_drives) {
  struct tc {
    const char *target, *input;
    const char *want;
  };
  // A drive prefix is not part of {name}, even without a backslash as in "C:cat.jpg". For a file
  // in the drive's root, {dir} keeps its backslash, so "{dir}{name}" gives "C:\cat.svg" with no
  // separator in the pattern.
  const tc cases[] = {
      {"{name}.svg", "C:\\pics\\cat.jpg", "cat.svg"},
      {"{name}.svg", "C:cat.jpg", "cat.svg"},
      {"{dir}\\{name}.svg", "C:\\pics\\2024\\cat.jpg", "C:\\pics\\2024\\cat.svg"},
      {"{dir}{name}.svg", "C:\\cat.jpg", "C:\\cat.svg"},
      {"{dir}/{name}.svg", "pics/sub\\cat.jpg", "pics/sub/cat.svg"},
      {"out\\", "D:\\x\\cat.jpg", "out\\cat.svg"},
  };
  for (const tc &c : cases)
    EXPECT_EQ(cli::output_path(c.target, c.input, 0, 1, ".svg"), c.want)
        << c.target << " " << c.input;
  // The trailing backslash is enough by itself; the directory need not exist.
  EXPECT_TRUE(cli::is_directory_target("not-there\\"));
}
#endif
