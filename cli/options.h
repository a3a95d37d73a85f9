/*
 * options.h - the command line of torvan-detect and the naming of its
 * output files.
 */
#ifndef TORVAN_CLI_OPTIONS_H
#define TORVAN_CLI_OPTIONS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "output.h"

namespace cli {

/* A bad command line; what() is the message for the user. */
class usage_error : public std::runtime_error {
public:
  explicit usage_error(const std::string &msg) : std::runtime_error(msg) {}
};

enum class record_format { text, csv, json };

struct options {
  detector_params params;
  record_format format = record_format::text;
  std::string output = "-"; /* records: "-" is standard output */
  std::string svg;          /* empty: not written */
  std::string png;
  std::string labels;
  unsigned jobs = 0; /* 0: one a core */
  std::uint64_t max_pixels = default_max_pixels;
  bool progress = true; /* still only when stderr is a terminal */
  bool help = false;
  bool version = false;
  std::vector<std::string> inputs;
};

/* Parses argv[1 ..].  Throws usage_error. */
options parse_command_line(const std::vector<std::string> &args);

/* Strict number parsing for option values.  Throw usage_error naming the
 * option. */
double parse_double(const std::string &option, const std::string &text);
long long parse_integer(const std::string &option, const std::string &text,
                        long long lo, long long hi);

std::string help_text();

/* ---- output names ------------------------------------------------ */

/* An output path as given: a plain path, a pattern with {name}, {index} or
 * {dir}, or a directory (ends in '/' or names an existing directory). */
bool is_directory_target(const std::string &target);
bool has_placeholder(const std::string &target);

/* The file of input number 'index' (0-based, of 'count') for an output
 * given as 'target'; 'suffix' names the file in a directory target (e.g.
 * ".svg").  Throws usage_error for an unknown placeholder. */
std::string output_path(const std::string &target, const std::string &input,
                        std::size_t index, std::size_t count,
                        const std::string &suffix);

/* {name} of an input: its file name without directory and last extension;
 * "stdin" for "-". */
std::string input_name(const std::string &input);

} // namespace cli

#endif
