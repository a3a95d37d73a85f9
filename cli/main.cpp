/*
 * main.cpp - torvan-detect: line segment detection on image files.
 *
 * Images are decoded, analysed, their picture files written and their part
 * of the records stream formatted by a pool of worker threads; the main
 * thread writes the stream and the messages in the order of the inputs, and
 * draws the progress bar.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef _WIN32
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detect.h"
#include "image_io.h"
#include "lsd_detail.h"
#include "lsd_version.h"
#include "options.h"
#include "output.h"

using namespace cli;

namespace {

const char *const program = "torvan-detect";

/* Where the outputs of one input go; empty: not written. */
struct item_paths {
  std::string records, svg, png, labels;
};

struct plan {
  bool records_per_image = false;
  std::vector<item_paths> paths;
};

std::string records_suffix(record_format f) {
  return f == record_format::csv ? ".csv"
         : f == record_format::json ? ".json"
                                    : ".txt";
}

bool per_image_target(const std::string &t) {
  return is_directory_target(t) || has_placeholder(t);
}

/* Where a file that may not exist yet would be written: the links of its
 * directories followed one name at a time as the system does (so that
 * "link/.." is the parent of the link's target), then those of the file
 * itself (a link to an absent file makes that file), as far as they exist;
 * the path as given where the system cannot tell. */
std::filesystem::path resolved_path(const std::filesystem::path &p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path q = fs::absolute(p, ec);
  if (ec)
    return p;
  /* as many links as the system follows in one path */
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path name = q.filename();
    if (name.empty() || name == "." || name == "..") {
      const fs::path whole = fs::weakly_canonical(q, ec);
      return ec ? q : whole;
    }
    const fs::path dir = fs::weakly_canonical(q.parent_path(), ec);
    if (ec)
      break;
    q = dir / name;
    if (!fs::is_symlink(fs::symlink_status(q, ec)) || ec)
      break;
    const fs::path target = fs::read_symlink(q, ec);
    if (ec)
      break;
    q = target.is_absolute() ? target : dir / target;
  }
  return q;
}

/* Works out every output file before anything is read, so that a clash is
 * found before any work is done. */
plan make_plan(const options &opt) {
  const std::size_t n = opt.inputs.size();
  plan p;
  p.records_per_image = opt.output != "-" && per_image_target(opt.output);
  const std::pair<const char *, const std::string *> pictures[] = {
      {"--svg", &opt.svg}, {"--png", &opt.png}, {"--labels", &opt.labels}};
  for (const auto &[name, target] : pictures)
    if (!target->empty() && n > 1 && !per_image_target(*target))
      throw usage_error(std::string(name) + " '" + *target +
                        "': with several inputs give a directory or a "
                        "pattern with {name} or {index}");
  p.paths.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string &in = opt.inputs[i];
    item_paths &ip = p.paths[i];
    if (p.records_per_image)
      ip.records =
          output_path(opt.output, in, i, n, records_suffix(opt.format));
    if (!opt.svg.empty())
      ip.svg = output_path(opt.svg, in, i, n, ".svg");
    if (!opt.png.empty())
      ip.png = output_path(opt.png, in, i, n, ".png");
    if (!opt.labels.empty())
      ip.labels = output_path(opt.labels, in, i, n, ".labels.png");
  }

  /* No two outputs may share a file, and no output may replace an input. */
  std::set<std::filesystem::path::string_type> seen, resolved_seen, absent_inputs;
  std::set<file_id> input_files, output_files;
  /* Windows file names ignore case, compared in upper case there: a.svg
   * and A.svg are one file. */
  auto comparable = [](std::filesystem::path::string_type name) {
#ifdef _WIN32
    if (!name.empty())
      ::CharUpperBuffW(&name[0], DWORD(name.size()));
#endif
    return name;
  };
  /* records that go to standard output go where it was redirected to */
  file_id stdout_file;
  const bool stdout_claimed = opt.output == "-" && stdout_identity(stdout_file);
  for (const std::string &in : opt.inputs) {
    file_id id;
    /* "-" is standard input, which may be a file redirected in */
    if (in == "-" ? stdin_identity(id) : file_identity(in, id)) {
      if (stdout_claimed && id == stdout_file)
        throw usage_error("input '" + in + "' is also standard output, "
                          "where the records go");
      input_files.insert(id);
    } else if (in != "-") {
      /* an input that does not exist yet: no output may make it */
      absent_inputs.insert(comparable(resolved_path(native_path(in)).native()));
    }
  }
  auto claim = [&](const std::string &path, const std::string &input) {
    if (path.empty())
      return;
    /* as given: "link/../x" need not be "x" */
    if (!seen.insert(comparable(native_path(path).native())).second)
      throw usage_error("output file '" + path + "' would be written twice (" +
                        input + "); use {name} or {index} to tell the "
                        "inputs apart");
    /* two names of one file that does not exist yet: through a link to
     * it, or through a linked directory */
    const auto resolved = comparable(resolved_path(native_path(path)).native());
    if (!resolved_seen.insert(resolved).second)
      throw usage_error("output file '" + path + "' would be written "
                        "twice (" + input + "): it is another name of an "
                        "earlier output");
    if (absent_inputs.count(resolved))
      throw usage_error("output file '" + path + "' is one of the inputs");
    file_id id;
    if (file_identity(path, id)) {
      if (input_files.count(id))
        throw usage_error("output file '" + path + "' is one of the inputs");
      if (stdout_claimed && id == stdout_file)
        throw usage_error("output file '" + path + "' is standard output, "
                          "where the records go");
      /* two names of one existing file (a link) */
      if (!output_files.insert(id).second)
        throw usage_error("output file '" + path + "' would be written "
                          "twice (" + input + "): it is another name of an "
                          "earlier output");
    }
  };
  if (opt.output != "-" && !p.records_per_image)
    claim(opt.output, "records of every input");
  for (std::size_t i = 0; i < n; ++i) {
    claim(p.paths[i].records, opt.inputs[i]);
    claim(p.paths[i].svg, opt.inputs[i]);
    claim(p.paths[i].png, opt.inputs[i]);
    claim(p.paths[i].labels, opt.inputs[i]);
  }
  return p;
}

/* Removes directories made by make_directories, the deepest first, each
 * only while it is still empty. */
void remove_directories(const std::vector<std::filesystem::path> &made) {
  std::error_code ec;
  for (auto q = made.rbegin(); q != made.rend(); ++q)
    std::filesystem::remove(*q, ec);
}

/* Makes the directory targets, once the plan is known to be sound, and
 * returns the directories it made, each after its parent.  If a target
 * cannot be made, those made for the others go again, so that a refused
 * command line leaves nothing behind. */
std::vector<std::filesystem::path> make_directories(const options &opt) {
  namespace fs = std::filesystem;
  const std::string targets[] = {opt.output, opt.svg, opt.png, opt.labels};
  std::vector<fs::path> made;
  for (const std::string &t : targets) {
    /* a directory with placeholders names many, which must exist as a
     * pattern's directory must */
    if (t.empty() || t == "-" || !is_directory_target(t) || has_placeholder(t))
      continue;
    std::error_code ec;
    const fs::path dir = native_path(t);
    std::vector<fs::path> missing;
    for (fs::path q = dir; !q.empty() && !fs::exists(fs::symlink_status(q, ec)); q = q.parent_path()) {
      if (q.filename().empty()) /* "new/": the name before the slash */
        continue;
      missing.push_back(q);
      if (q == q.parent_path())
        break;
    }
    fs::create_directories(dir, ec);
    if (ec) {
      const std::string why = ec.message();
      remove_directories(made);
      throw usage_error("cannot create directory '" + t + "': " + why);
    }
    made.insert(made.end(), missing.rbegin(), missing.rend());
  }
  return made;
}

struct item_result {
  bool detected = false;
  int width = 0, height = 0;
  detection found;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  /* this input's part of the records stream, made on the worker */
  std::string stream_part;
};

/* One input as an object of the JSON form's "images" array. */
void append_json_item(std::string &s, const std::string &file,
                      const item_result &r) {
  image_result ir;
  ir.file = file;
  ir.ok = r.detected;
  ir.error = r.detected ? std::string() : r.errors.front();
  ir.width = r.width;
  ir.height = r.height;
  ir.found = r.detected ? &r.found : nullptr;
  append_json_image(s, ir, true);
}

std::string single_records_document(const options &opt,
                                    const std::string &file,
                                    const item_result &r) {
  std::string s;
  switch (opt.format) {
  case record_format::text:
    append_text_records(s, r.found);
    break;
  case record_format::csv:
    append_csv_header(s);
    append_csv_records(s, file, r.found);
    break;
  case record_format::json:
    append_json_begin(s, LSD_VERSION_STRING, opt.params);
    append_json_item(s, file, r);
    append_json_end(s);
    break;
  }
  return s;
}

/* Everything for one input, on a worker thread.  Never throws. */
item_result process(const options &opt, const std::string &file,
                    const item_paths &paths) {
  item_result r;
  grey_image img;
  /* An image that fails here writes nothing: files already at its
   * outputs' names are left as they are, since nothing says an earlier run
   * made them. */
  try {
    img = read_image(file, opt.max_pixels);
    if (!img.warning.empty())
      r.warnings.push_back(img.warning);
    r.width = img.width;
    r.height = img.height;
    r.found = detect_segments(img, opt.params, !paths.labels.empty(),
                              opt.max_pixels);
    r.detected = true;
  } catch (const lsdcore::lsd_error &e) {
    r.errors.push_back(e.what());
    return r;
  } catch (const image_error &e) {
    r.errors.push_back(e.what());
    return r;
  } catch (const std::bad_alloc &) {
    r.errors.push_back("not enough memory");
    return r;
  } catch (const std::exception &e) {
    r.errors.push_back(e.what());
    return r;
  }

  /* Each output is tried even when an earlier one failed. */
  auto attempt = [&](auto &&write) {
    try {
      write();
    } catch (const image_error &e) {
      r.errors.push_back(e.what());
    } catch (const std::bad_alloc &) {
      r.errors.push_back("not enough memory for the output files");
    } catch (const std::exception &e) {
      r.errors.push_back(e.what());
    }
  };
  if (!paths.records.empty())
    attempt([&] {
      std::string s = single_records_document(opt, file, r);
      write_file(paths.records, s.data(), s.size());
    });
  if (!paths.svg.empty())
    attempt([&] {
      std::string s = make_svg(img, r.found, file);
      write_file(paths.svg, s.data(), s.size());
    });
  if (!paths.png.empty())
    attempt([&] {
      std::vector<unsigned char> b = make_overlay_png(img, r.found);
      write_file(paths.png, b.data(), b.size());
    });
  if (!paths.labels.empty()) {
    attempt([&] {
      bool saturated = false;
      std::vector<unsigned char> b = make_label_png(r.found, &saturated);
      write_file(paths.labels, b.data(), b.size());
      if (saturated)
        r.warnings.push_back(
            "more than 65535 segments: labels above 65535 are stored as "
            "65535 in '" + paths.labels + "'");
    });
    r.found.labels.clear();
    r.found.labels.shrink_to_fit();
  }
  return r;
}

std::string header_name(const std::string &file) {
  std::string s = file;
  for (char &c : s)
    if (c == '\n' || c == '\r')
      c = '?';
  return s;
}

/* What the records stream holds for input i of n, without the comma that
 * separates it from the image before it in the JSON form. */
std::string stream_part(const options &opt, const std::string &file,
                        const item_result &r, std::size_t n) {
  std::string s;
  switch (opt.format) {
  case record_format::text:
    if (n > 1)
      s += "# " + header_name(file) + "\n";
    if (r.detected)
      append_text_records(s, r.found);
    else if (n > 1)
      s += "# error: " + header_name(r.errors.front()) + "\n";
    break;
  case record_format::csv:
    if (r.detected)
      append_csv_records(s, file, r.found);
    break;
  case record_format::json:
    append_json_item(s, file, r);
    break;
  }
  return s;
}

/* Formats input i's part of the stream on the worker that detected it, so
 * that the main thread only writes; the records are not needed after. */
void add_stream_part(const options &opt, const std::string &file,
                     item_result &r, std::size_t n) {
  try {
    r.stream_part = stream_part(opt, file, r, n);
  } catch (const std::exception &e) {
    /* reported as the input's error, in the stream as well */
    const bool no_memory = dynamic_cast<const std::bad_alloc *>(&e) != nullptr;
    r.detected = false;
    try {
      r.errors.insert(r.errors.begin(),
                      no_memory ? "not enough memory for the records" : e.what());
      r.stream_part = stream_part(opt, file, r, n);
    } catch (const std::exception &) {
      r.stream_part.clear();
    }
  }
  r.found = detection();
}

/* A one-line bar on standard error, redrawn in place; cleared before any
 * other text goes to the terminal. */
class progress_bar {
public:
  progress_bar(bool enabled, std::size_t total)
      : enabled_(enabled), total_(total) {}
  void draw(std::size_t done) {
    if (!enabled_)
      return;
    const int width = 30;
    const int filled = total_ ? int(double(done) / double(total_) * width) : 0;
    std::string line = "\r[";
    line.append(std::size_t(filled), '#');
    line.append(std::size_t(width - filled), '.');
    line += "] " + std::to_string(done) + "/" + std::to_string(total_);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
    shown_width_ = std::max(shown_width_, line.size() - 1);
  }
  void clear() {
    if (!enabled_ || !shown_)
      return;
#ifdef _WIN32
    /* The Windows console may not know the erase sequence. */
    std::fputs(("\r" + std::string(shown_width_, ' ') + "\r").c_str(), stderr);
#else
    std::fputs("\r\033[K", stderr);
#endif
    std::fflush(stderr);
    shown_ = false;
  }

private:
  bool enabled_;
  std::size_t total_;
  bool shown_ = false;
  std::size_t shown_width_ = 0;
};

/* The cores this process may run on (taskset and cpusets limit them),
 * else the cores of the machine. */
unsigned available_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return unsigned(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

/* With several images, each worker detects one after the other: the C
 * library is asked to keep the blocks a detection frees, up to 32 MiB each,
 * for the next one, instead of handing them back to the system, which maps
 * and zeroes them again for every image (and, with several workers, stops
 * them all each time it unmaps one).  Larger blocks come and go as before.
 * Until the run ends, each thread's heap keeps the most its detections had
 * in use at once.  Not done when the user tunes the C library's heap. */
void keep_working_memory() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  for (const char *setting : {"GLIBC_TUNABLES", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"})
    if (std::getenv(setting))
      return;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

/* Empties the records file, opened for appending so far, without opening
 * its name again.  Only a regular file holds what an earlier run wrote; a
 * pipe or a device is written as it is. */
bool empty_records_file(std::FILE *f) {
#ifdef _WIN32
  const int fd = ::_fileno(f);
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0)
    return false;
  return (st.st_mode & _S_IFMT) != _S_IFREG || ::_chsize_s(fd, 0) == 0;
#else
  const int fd = ::fileno(f);
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return false;
  return !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0;
#endif
}

void set_environment(const char *name, const std::string &value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

int run(const options &opt) {
  plan p = make_plan(opt);
  const std::size_t n = opt.inputs.size();

  /* The directory targets first, so that the records file may lie in one
   * of them; the records file is emptied only once every directory is
   * made (not at all where it is the caller's standard output or error),
   * and if it cannot be written, the directories go again. */
  const std::vector<std::filesystem::path> made = make_directories(opt);
  std::FILE *stream = nullptr;
  if (!p.records_per_image) {
    if (opt.output == "-") {
      stream = stdout;
    } else {
      std::error_code ec;
      const bool created = !std::filesystem::exists(native_path(opt.output), ec);
      bool shared = false;
      stream = open_output(opt.output, "ab", shared);
      if (!stream || (!shared && !empty_records_file(stream))) {
        const int err = errno;
        if (stream)
          std::fclose(stream);
        /* the file a link to nothing made is its target, not the link */
        if (stream && created)
          std::filesystem::remove(resolved_path(native_path(opt.output)), ec);
        remove_directories(made);
        throw usage_error("cannot write '" + opt.output +
                          "': " + std::strerror(err));
      }
    }
  }

  const unsigned cores = available_cores();
  unsigned jobs = opt.jobs ? opt.jobs : cores;
  jobs = unsigned(std::min<std::size_t>(jobs, n));
  /* A detection spreads its own passes over LSD_THREADS threads (every
   * core when unset).  With several images at once the cores are shared
   * out between the workers instead, unless the user chose LSD_THREADS;
   * the records do not depend on it.  Set before any thread starts. */
  if (jobs > 1 && !std::getenv("LSD_THREADS"))
    set_environment("LSD_THREADS", std::to_string(std::max(1u, cores / jobs)));

  if (n > 1)
    keep_working_memory();

  std::vector<item_result> results(n);
  std::vector<char> ready(n, 0);
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::size_t completed = 0;

  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      item_result r = process(opt, opt.inputs[i], p.paths[i]);
      if (stream)
        add_stream_part(opt, opt.inputs[i], r, n);
      {
        std::lock_guard<std::mutex> lock(mutex);
        results[i] = std::move(r);
        ready[i] = 1;
        ++completed;
      }
      cv.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < jobs; ++t) {
    try {
      workers.emplace_back(work);
    } catch (...) {
      break; /* refused by the system, or no memory: fewer workers */
    }
  }
  /* not even one: the images are detected here, before they are written */
  if (workers.empty())
    work();

  progress_bar bar(opt.progress && ::isatty(STDERR_FILENO), n);
  bool stream_failed = false;
  auto emit = [&](const std::string &s) {
    if (!stream || s.empty())
      return;
    bar.clear();
    if (std::fwrite(s.data(), 1, s.size(), stream) != s.size())
      stream_failed = true;
    std::fflush(stream);
  };

  {
    std::string head;
    if (opt.format == record_format::csv)
      append_csv_header(head);
    else if (opt.format == record_format::json)
      append_json_begin(head, LSD_VERSION_STRING, opt.params);
    emit(head);
  }

  std::size_t failed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    item_result r;
    std::size_t done = 0; /* completed, read under the lock */
    {
      std::unique_lock<std::mutex> lock(mutex);
      std::size_t drawn = std::size_t(-1);
      while (!ready[i]) {
        if (completed != drawn) {
          drawn = completed;
          lock.unlock();
          bar.draw(drawn);
          lock.lock();
        }
        cv.wait_for(lock, std::chrono::milliseconds(200));
      }
      r = std::move(results[i]);
      results[i] = item_result();
      done = completed;
    }
    const std::string &file = opt.inputs[i];
    /* In the JSON form every image after the first follows a comma. */
    if (opt.format == record_format::json && i > 0)
      emit(",");
    emit(r.stream_part);
    if (!r.errors.empty() || !r.warnings.empty()) {
      bar.clear();
      for (const std::string &e : r.errors)
        std::fprintf(stderr, "%s: %s: %s\n", program, file.c_str(), e.c_str());
      for (const std::string &w : r.warnings)
        std::fprintf(stderr, "%s: %s: warning: %s\n", program, file.c_str(),
                     w.c_str());
    }
    if (!r.detected || !r.errors.empty())
      ++failed;
    bar.draw(std::max(i + 1, done));
  }
  for (std::thread &t : workers)
    t.join();
  bar.draw(n);
  bar.clear();

  if (opt.format == record_format::json) {
    std::string tail;
    append_json_end(tail);
    emit(tail);
  }
  if (stream) {
    if (std::ferror(stream))
      stream_failed = true;
    if (stream != stdout && std::fclose(stream) != 0)
      stream_failed = true;
    else if (stream == stdout && std::fflush(stdout) != 0)
      stream_failed = true;
  }
  if (stream_failed)
    std::fprintf(stderr, "%s: cannot write the records to '%s'\n", program,
                 opt.output == "-" ? "standard output" : opt.output.c_str());
  if (failed && n > 1)
    std::fprintf(stderr, "%s: %zu of %zu images failed\n", program, failed, n);
  return failed || stream_failed ? 1 : 0;
}

/* Text asked for on standard output (the help, the version); whether all
 * of it could be written is the exit status. */
int print(const std::string &text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    /* a closed standard output (held by a placeholder) is told as closed */
    const int err = closed_by_caller(1) ? EBADF : errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                 std::strerror(err));
    return 1;
  }
  return 0;
}

/* A standard descriptor the caller closed is held, so that using it fails
 * as before: otherwise the first file opened would take its number, and
 * what goes to standard output would be written into it, or standard input
 * read from it.  Standard input is held by the null device opened for
 * writing; standard output and error by a socket that is connected to
 * nothing, which takes no writes and which /dev/stdout can neither open
 * nor lead through as a path. */
void hold_closed_standard_descriptors() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int held = fd == 0 ? ::open("/dev/null", O_WRONLY) : ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const bool is_socket = held >= 0 && fd != 0;
    if (held < 0 && fd != 0)
      held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd)
      ::close(held);
    else if (held == fd && is_socket)
      note_closed_standard_stream(fd);
  }
#endif
}

} // namespace

int main(int argc, char **argv) {
  hold_closed_standard_descriptors();
#ifdef _WIN32
  /* The records and the help text are written byte for byte as on other
   * systems, with \n line ends, whatever the stream is. */
  ::_setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    options opt = parse_command_line(args);
    if (opt.help)
      return print(help_text());
    if (opt.version)
      return print(std::string(program) + " " + LSD_VERSION_STRING + "\n" +
                   image_library_versions() + "\n");
    return run(opt);
  } catch (const usage_error &e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n",
                 program, e.what(), program);
    return 2;
  }
}
