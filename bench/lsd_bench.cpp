// Benchmarks of the line segment detector: every stage and whole
// detections at 512^2 to 4096^2, the floor they are measured against, and a
// summary table of ratios and targets printed at the end of the run.
//
// The floor is the work no exact detector can skip on the analysed image:
// one pass that computes every pixel's gradient magnitude and atan2 angle,
// plus one cos, one sin and one atan2 per pixel (what region growing needs
// for each pixel it takes), on one thread.
//
// Times are per megapixel of the input image; with --benchmark_repetitions
// the summary takes the fastest repetition of each benchmark (the machine
// may be shared).  Memory is the peak of the
// heap bytes live during one detection (blocks the heap handed out, counted
// by heap_meter) beyond those live before it, per pixel of the analysed
// image; the input image itself is the caller's and is not counted.
//
//   lsd_bench [--sizes 512,1024,2048,4096] [--scenes camera,pier,synthetic]
//             [benchmark options, e.g. --benchmark_filter=detect]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heap_meter.h"
#include "lsd.h"
#include "lsd_detail.h"
#include "scenes.h"

namespace {

// One named set of detector parameters. The name is also a part of the benchmark names, so the
// summary finds its results only while the literals "lsd" and "torvan" used in print_summary match
// it.
struct paramset {
  const char *name;
  double scale, sigma_scale, quant, ang_th, log_eps, density_th;
  int n_bins;
};

// The lsd() entry point's values, and what the gateway passes for
// torvan(img) (scale 0.8, sigma_scale 0.6, quant 0).
const paramset LSD = {"lsd", 0.8, 0.6, 2.0, 22.5, 0.0, 0.7, 1024};
// With quant 0 threshold_of gives 0, where the lsd values give about 5.23; the remaining values
// are the same in both sets.
const paramset TORVAN = {"torvan", 0.8, 0.6, 0.0, 22.5, 0.0, 0.7, 1024};
// Both sets use scale 0.8 and sigma_scale 0.6, the values images() samples with. A set with
// another scale would need its own analysed image, or its ll_angle times, floor ratios and B/px
// would refer to the wrong pixels.
const paramset *const PARAMSETS[] = {&LSD, &TORVAN};

double threshold_of(const paramset &p) {
  const double prec = 3.141592653589793 * p.ang_th / 180.0;
  return p.quant / std::sin(prec);
}

// hardware_concurrency() may return 0 when the count is unknown; the result here is at least 1, so
// it never reaches set_threads as the 0 that clears the variable.
unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// The library reads its thread count from LSD_THREADS at every detection.
void set_threads(unsigned t) {
  // Zero removes the variable and leaves the choice to the library; any other count replaces what
  // the environment held before. The setting is process-wide and stays until the next call, so
  // each benchmark that depends on it sets it before its timing loop.
  if (t == 0) {
    unsetenv("LSD_THREADS");
  } else {
    setenv("LSD_THREADS", std::to_string(t).c_str(), 1);
  }
}

/* ------------------------------------------------------------------ */
/* Images, made once per scene and size                                */

struct scene_images {
  scenes::image input;
  // Borrows the buffer of input.data, so the vector must not be resized or replaced once the view
  // is set up.
  lsdcore::image_double_s input_view{};
  lsdcore::image_double analysed = nullptr;  // the input sampled at 0.8
};

// Keyed by "scene/size", for example "pier/1024". Entries stay for the whole run, because the
// benchmark library may call one benchmark function several times while it looks for a suitable
// iteration count.
std::map<std::string, std::unique_ptr<scene_images>> image_cache;

// Makes the images on first use and returns the cached ones afterwards. Callers do this before
// their timing loop, so neither making the scene nor sampling it is timed, and a scene excluded by
// the filter is never made. The first call for a key also sets the thread count to 1, so a caller
// must choose its own count after this call, not before.
scene_images &images(const std::string &scene, int size) {
  std::string key = scene + "/" + std::to_string(size);
  auto &slot = image_cache[key];
  if (!slot) {
    slot = std::make_unique<scene_images>();
    slot->input = scenes::make(scene, size, size);
    slot->input_view.data = slot->input.data.data();
    slot->input_view.xsize = static_cast<unsigned>(size);
    slot->input_view.ysize = static_cast<unsigned>(size);
    set_threads(1);
    slot->analysed = lsdcore::gaussian_sampler(&slot->input_view, 0.8, 0.6);
  }
  return *slot;
}

// Megapixels of the input image, not of the smaller analysed one: 1024 gives 1.048576. The first
// factor is converted to double, so the product cannot overflow int.
double megapixels(int size) { return static_cast<double>(size) * size / 1e6; }

/* ------------------------------------------------------------------ */
/* The floor                                                           */

// One pass over the image: gradient magnitude and angle of every pixel
// with a 2x2 neighbourhood, stored, plus one cos, one sin and one atan2
// per pixel, fed by running sums the way region growing feeds them.
double floor_pass(const lsdcore::image_double im, double *mag, double *ang) {
  // Writing the bounds as y + 1 < Y and x + 1 < X keeps the 2x2 window inside the image and avoids
  // the unsigned wrap that Y - 1 would have for an empty image. The last row and column of mag and
  // ang are not written.
  const unsigned X = im->xsize, Y = im->ysize;
  double sumc = 0.0, sums = 0.0, last = 0.0;
  for (unsigned y = 0; y + 1 < Y; y++) {
    const double *r0 = im->data + static_cast<size_t>(y) * X;
    const double *r1 = r0 + X;
    double *m = mag + static_cast<size_t>(y) * X;
    double *a = ang + static_cast<size_t>(y) * X;
    for (unsigned x = 0; x + 1 < X; x++) {
      // Differences along the two diagonals of the 2x2 window; their sum is twice the mean x step
      // and their difference twice the mean y step. For a ramp rising by 1 per pixel along x both
      // are 1, so gx is 2, gy is 0 and the magnitude is sqrt(4 * 0.25) = 1.
      double com1 = r1[x + 1] - r0[x];
      double com2 = r0[x + 1] - r1[x];
      double gx = com1 + com2;
      double gy = com1 - com2;
      m[x] = std::sqrt((gx * gx + gy * gy) * 0.25);
      // The arguments are arranged to give the direction of the edge, at right angles to the
      // gradient. The ramp along x has a gradient at angle 0 and gets pi/2 here.
      double t = std::atan2(gx, -gy);
      a[x] = t;
      sumc += std::cos(t);
      sums += std::sin(t);
      // Each atan2 depends on the sums so far, so the steps form a chain, as they do when a
      // region's angle is updated after every pixel it takes.
      last = std::atan2(sums, sumc);
    }
  }
  // Returned so that the caller can hand it to DoNotOptimize; otherwise the cos, sin and atan2
  // work would have no visible use and could be removed.
  return last;
}

void BM_floor(benchmark::State &state, std::string scene, int size) {
  scene_images &im = images(scene, size);
  const size_t n = static_cast<size_t>(im.analysed->xsize) * im.analysed->ysize;
  // Allocated once outside the loop, so the floor contains arithmetic and memory writes but no
  // allocation.
  std::vector<double> mag(n), ang(n);
  for (auto _ : state) benchmark::DoNotOptimize(floor_pass(im.analysed, mag.data(), ang.data()));
  state.counters["Mpx"] = megapixels(size);
}

/* ------------------------------------------------------------------ */
/* Stages                                                              */

void BM_sample(benchmark::State &state, std::string scene, int size, unsigned threads) {
  // Sampling starts from the full input here, unlike the floor and ll_angle benchmarks, which
  // start from the analysed image.
  scene_images &im = images(scene, size);
  set_threads(threads);
  for (auto _ : state) {
    lsdcore::image_double out = lsdcore::gaussian_sampler(&im.input_view, 0.8, 0.6);
    benchmark::DoNotOptimize(out->data);
    // Allocation and release of the output are part of the timed stage, as they are part of a
    // detection.
    lsdcore::free_image_double(out);
  }
  state.counters["Mpx"] = megapixels(size);
}

void BM_ll_angle(benchmark::State &state, std::string scene, int size, const paramset *p, unsigned threads) {
  scene_images &im = images(scene, size);
  set_threads(threads);
  // Computed before the loop; only the call itself and the release of its results are timed.
  const double rho = threshold_of(*p);
  for (auto _ : state) {
    lsdcore::coord_list *list = nullptr;
    void *mem = nullptr;
    lsdcore::image_double mod = nullptr;
    // The bin count is written out as 1024, which equals n_bins of both parameter sets; a set with
    // another count would have to pass its own.
    lsdcore::image_double ang = lsdcore::ll_angle(im.analysed, rho, &list, &mem, &mod, 1024);
    benchmark::DoNotOptimize(list);
    lsdcore::free_image_double(ang);
    lsdcore::free_image_double(mod);
    // The ordered list is released through mem, the block ll_angle hands back for it; list itself
    // is not freed.
    std::free(mem);
  }
  state.counters["Mpx"] = megapixels(size);
}

#ifdef LSD_DETAIL_STAGE_TIMES
// Stage times as the driver itself measures them during a detection.
void BM_stages(benchmark::State &state, std::string scene, int size, const paramset *p) {
  scene_images &im = images(scene, size);
  set_threads(1);
  lsdcore::stage_times sum{};
  for (auto _ : state) {
    // Cleared for every detection, so the sums below add only the times of this one.
    lsdcore::stage_times t{};
    int n = 0;
    double *out = lsdcore::line_segment_detection_timed(&n, im.input.data.data(), size, size, p->scale,
                                                        p->sigma_scale, p->quant, p->ang_th, p->log_eps,
                                                        p->density_th, p->n_bins, &t);
    std::free(out);
    sum.sample += t.sample;
    sum.gradient += t.gradient;
    sum.order += t.order;
    sum.grow += t.grow;
    sum.rects += t.rects;
  }
  // The counters are set to plain averages per detection, computed here; the factor 1e3 turns
  // seconds into the milliseconds their names promise.
  const double it = static_cast<double>(state.iterations());
  state.counters["Mpx"] = megapixels(size);
  state.counters["sample_ms"] = sum.sample / it * 1e3;
  state.counters["gradient_ms"] = sum.gradient / it * 1e3;
  state.counters["order_ms"] = sum.order / it * 1e3;
  state.counters["grow_ms"] = sum.grow / it * 1e3;
  state.counters["rects_ms"] = sum.rects / it * 1e3;
}
#endif

/* ------------------------------------------------------------------ */
/* Whole detections                                                    */

double *detect(const scenes::image &in, const paramset &p, int *n) {
  // The entry point takes a non-const pointer, hence the cast. The three null pointers decline the
  // region label image and its size, which check_results asks for. The caller releases the
  // returned array with free.
  return LineSegmentDetection(n, const_cast<double *>(in.data.data()), in.X, in.Y, p.scale, p.sigma_scale, p.quant,
                              p.ang_th, p.log_eps, p.density_th, p.n_bins, nullptr, nullptr, nullptr);
}

// The peak is taken from a separate detection before the loop, after images() and set_threads()
// have done their own allocating, so neither counts towards it.
void BM_detect(benchmark::State &state, std::string scene, int size, const paramset *p, unsigned threads) {
  scene_images &im = images(scene, size);
  set_threads(threads);
  int n = 0;
  // one detection outside the timing, for the heap peak
  heap_meter::reset_peak();
  // Read after the reset and before the detection: the peak cannot then be below this value, and
  // the unsigned subtraction further down cannot wrap.
  const size_t before = heap_meter::current();
  std::free(detect(im.input, *p, &n));
  const double peak = static_cast<double>(heap_meter::peak() - before);
  for (auto _ : state) {
    double *out = detect(im.input, *p, &n);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  // Divides by the analysed image's pixels, while the times are divided by the input's. This fits
  // only as long as the set's scale is the 0.8 used in images().
  const double analysed = static_cast<double>(im.analysed->xsize) * im.analysed->ysize;
  state.counters["Mpx"] = megapixels(size);
  state.counters["segments"] = n;
  state.counters["B/px"] = peak / analysed;
}

/* ------------------------------------------------------------------ */
/* Summary                                                             */

struct result {
  // Negative means that no run has been recorded yet; find() treats such an entry as absent.
  double ms = -1;  // real time per iteration
  std::map<std::string, double> counters;
};
// Filled by the reporter during the run and read by print_summary after it, keyed by the
// registered name, for example "detect/camera/2048/lsd/t1".
std::map<std::string, result> results;

// Keeps the fastest run of each benchmark for the summary and still passes every run on to the
// normal console output.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // With repetitions the library also reports aggregates such as mean and median; these and
      // failed runs must not enter the table.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.str();
      const std::string suffix = "/real_time";
      // UseRealTime appends this suffix to the name, so "floor/pier/512/real_time" is stored as
      // "floor/pier/512", the form print_summary looks up. The length test comes first to keep the
      // start position from wrapping on short names.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
      /* with repetitions, the least disturbed one counts */
      result &res = results[name];
      // The accumulated time is in seconds over all iterations: 2.5 s over 10 iterations gives 250
      // ms.
      const double ms = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e3;
      // A slower repetition is skipped before its counters are copied, so time and counters always
      // come from the same run.
      if (res.ms >= 0 && res.ms <= ms) continue;
      res.ms = ms;
      for (const auto &c : r.counters) res.counters[c.first] = c.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Returns null for a benchmark that was filtered out, not registered or failed; the table then
// shows "-". The pointer stays valid because map entries do not move.
const result *find(const std::string &name) {
  auto it = results.find(name);
  return it == results.end() || it->second.ms < 0 ? nullptr : &it->second;
}

// The format must take exactly one double; longer text is cut at 63 characters.
std::string fmt(const char *f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Milliseconds per megapixel: 100 ms at 2048 (4.194304 Mpx) prints as 23.8.
std::string cell(const result *r, double mpx) { return r ? fmt("%.1f", r->ms / mpx) : "-"; }

std::vector<std::string> target_lines;
// Records one line for the Targets section instead of printing it, so the tables stay unbroken.
// at_most selects whether the bound is an upper or a lower one; meeting it exactly counts as met.
void target(const std::string &what, double value, double bound, bool at_most) {
  // NaN is the one value unequal to itself; a ratio without a meaningful value adds no line.
  if (!(value == value)) return;
  bool ok = at_most ? value <= bound : value >= bound;
  char buf[256];
  std::snprintf(buf, sizeof buf, "  %-58s %7.2f  %s %5.2f  %s", what.c_str(), value, at_most ? "<=" : ">=", bound,
                ok ? "met" : "NOT met");
  target_lines.push_back(buf);
}

void print_summary(const std::vector<std::string> &scene_list, const std::vector<int> &sizes) {
  const unsigned cores = all_cores();
  std::printf("\n== Whole detections, ms per input megapixel (ratio to the floor) ==\n");
  std::printf("threads: t1 = LSD_THREADS=1, tN = LSD_THREADS=%u (all cores); B/px l/t: peak heap a pixel of the\n"
              "analysed image, lsd / torvan values, the largest over the thread counts run\n", cores);
  std::printf("%-10s %5s | %7s | %15s %15s | %15s %15s | %11s\n", "scene", "size", "floor", "lsd t1", "torvan t1",
              "lsd tN", "torvan tN", "B/px l/t");
  for (const std::string &s : scene_list)
    for (int size : sizes) {
      const std::string base = s + "/" + std::to_string(size);
      const double mpx = megapixels(size);
      const result *fl = find("floor/" + base);
      auto ratio_cell = [&](const result *r) {
        if (!r) return std::string("-");
        std::string c = fmt("%.1f", r->ms / mpx);
        // Both times belong to the same input size, so the megapixels cancel and the raw times can
        // be divided.
        if (fl) c += fmt(" (%.2f)", r->ms / fl->ms);
        return c;
      };
      const result *l1 = find("detect/" + base + "/lsd/t1"), *t1 = find("detect/" + base + "/torvan/t1");
      const result *ln = find("detect/" + base + "/lsd/tN"), *tn = find("detect/" + base + "/torvan/tN");
      /* the peak of every thread count run: each thread has buffers of its own */
      auto peak_of = [&](const char *set) {
        // Stays -1 when none of the runs exists, which keeps "not measured" apart from a real peak
        // of 0.
        double most = -1.0;
        // The t2 run is registered only at size 2048; elsewhere the lookup gives null and is
        // passed over. at() relies on BM_detect setting "B/px" in every run.
        for (const char *t : {"/t1", "/t2", "/tN"})
          if (const result *r = find("detect/" + base + "/" + set + t)) most = std::max(most, r->counters.at("B/px"));
        return most;
      };
      const double lpeak = peak_of("lsd"), tpeak = peak_of("torvan");
      std::string mem = "-";
      // The column needs both values, but the heap targets below are recorded for each parameter
      // set on its own.
      if (lpeak >= 0.0 && tpeak >= 0.0) mem = fmt("%.1f", lpeak) + "/" + fmt("%.1f", tpeak);
      std::printf("%-10s %5d | %7s | %15s %15s | %15s %15s | %11s\n", s.c_str(), size, cell(fl, mpx).c_str(),
                  ratio_cell(l1).c_str(), ratio_cell(t1).c_str(), ratio_cell(ln).c_str(), ratio_cell(tn).c_str(),
                  mem.c_str());
      // The time targets apply from 1024 up; at 512 the ratio is shown in the table but not
      // judged.
      if (fl && size >= 1024) {
        if (l1) target("lsd values, " + base + ", t1 / floor", l1->ms / fl->ms, 2.0, true);
        if (t1) target("torvan values, " + base + ", t1 / floor", t1->ms / fl->ms, 4.0, true);
      }
      if (lpeak >= 0.0) target("peak heap, lsd values, " + base + ", B/px, any threads", lpeak, 36.0, true);
      if (tpeak >= 0.0) target("peak heap, torvan values, " + base + ", B/px, any threads", tpeak, 36.0, true);
    }

  std::printf("\n== Stages, ms per input megapixel ==\n");
  std::printf("%-10s %5s | %7s %7s | %7s %7s | %30s | %30s\n", "scene", "size", "sample", "sampleN", "llang-l",
              "llang-t", "lsd: s+grad order grow rects", "torvan: s+grad order grow rects");
  for (const std::string &s : scene_list)
    for (int size : sizes) {
      const std::string base = s + "/" + std::to_string(size);
      const double mpx = megapixels(size);
      auto stage_cell = [&](const char *set) {
        // These results exist only when the driver is built with LSD_DETAIL_STAGE_TIMES; otherwise
        // the column shows "-". The counters are already milliseconds per detection, so only the
        // division by megapixels remains.
        const result *r = find("stages/" + base + "/" + set);
        if (!r) return std::string("-");
        const auto &c = r->counters;
        return fmt("%6.1f", c.at("gradient_ms") / mpx) + fmt(" %6.1f", c.at("order_ms") / mpx) +
               fmt(" %6.1f", c.at("grow_ms") / mpx) + fmt(" %6.1f", c.at("rects_ms") / mpx);
      };
      std::printf("%-10s %5d | %7s %7s | %7s %7s | %30s | %30s\n", s.c_str(), size,
                  cell(find("sample/" + base + "/t1"), mpx).c_str(), cell(find("sample/" + base + "/tN"), mpx).c_str(),
                  cell(find("ll_angle/" + base + "/lsd/t1"), mpx).c_str(),
                  cell(find("ll_angle/" + base + "/torvan/t1"), mpx).c_str(), stage_cell("lsd").c_str(),
                  stage_cell("torvan").c_str());
    }

  std::printf("\n== Threads, whole detection at 2048 x 2048 (speed-up over t1) ==\n");
  bool any_2048 = false;
  for (const std::string &s : scene_list)
    for (const paramset *p : PARAMSETS) {
      const std::string base = "detect/" + s + "/2048/" + p->name;
      const result *r1 = find(base + "/t1"), *r2 = find(base + "/t2"), *rn = find(base + "/tN");
      // Every speed-up is relative to t1, so without it the row has nothing to show.
      if (!r1) continue;
      any_2048 = true;
      std::printf("%-10s %-7s t1 %8.1f ms", s.c_str(), p->name, r1->ms);
      if (r2) std::printf(" | t2 %8.1f ms (x%.2f)", r2->ms, r1->ms / r2->ms);
      if (rn) std::printf(" | t%u %8.1f ms (x%.2f)", cores, rn->ms, r1->ms / rn->ms);
      std::printf("\n");
      // A lower bound: 300 ms on one thread and 180 ms on two give 1.67, which meets 1.6.
      if (r2) target(std::string(p->name) + " values, " + s + "/2048, t1 / t2", r1->ms / r2->ms, 1.6, false);
    }
  if (!any_2048) std::printf("(not measured: 2048 is not among the sizes)\n");

  std::printf("\n== Targets ==\n");
  for (const std::string &l : target_lines) std::printf("%s\n", l.c_str());
}

// Splits at commas: "512,1024" gives two items. Empty input gives an empty list, and a trailing
// comma adds no item.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes = {512, 1024, 2048, 4096};
  std::vector<std::string> scene_list = {"camera", "pier", "synthetic"};
  // Collects the arguments that are not handled here, behind the program name, so that the
  // benchmark library sees only its own options. A --sizes or --scenes without a value also ends
  // up here.
  std::vector<char *> rest = {argv[0]};
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
      sizes.clear();
      for (const std::string &v : split(argv[++i])) sizes.push_back(std::atoi(v.c_str()));
    } else if (!std::strcmp(argv[i], "--scenes") && i + 1 < argc) {
      scene_list = split(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());

  const unsigned cores = all_cores();
  for (const std::string &s : scene_list)
    for (int size : sizes) {
      const std::string base = s + "/" + std::to_string(size);
      // Registering runs nothing yet. Real time is used because CPU time of the main thread would
      // not show the work of other threads, and with it the tN figures would mislead.
      auto reg = [](const std::string &name, auto fn) {
        return benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
      };
      // The lambdas run later, inside RunSpecifiedBenchmarks, when these loops are over; they
      // therefore capture scene, size and set pointer by value. The pointers refer to constants
      // that outlive the run.
      reg("floor/" + base, [=](benchmark::State &st) { BM_floor(st, s, size); });
      reg("sample/" + base + "/t1", [=](benchmark::State &st) { BM_sample(st, s, size, 1); });
      reg("sample/" + base + "/tN", [=](benchmark::State &st) { BM_sample(st, s, size, cores); });
      for (const paramset *p : PARAMSETS) {
        reg("ll_angle/" + base + "/" + p->name + "/t1",
            [=](benchmark::State &st) { BM_ll_angle(st, s, size, p, 1); });
#ifdef LSD_DETAIL_STAGE_TIMES
        reg("stages/" + base + "/" + p->name, [=](benchmark::State &st) { BM_stages(st, s, size, p); });
#endif
        reg("detect/" + base + "/" + p->name + "/t1", [=](benchmark::State &st) { BM_detect(st, s, size, p, 1); });
        if (size == 2048)
          reg("detect/" + base + "/" + p->name + "/t2", [=](benchmark::State &st) { BM_detect(st, s, size, p, 2); });
        // Registered as "tN" whatever the core count is, so the summary can look it up by a fixed
        // name; the actual number is printed in the summary.
        reg("detect/" + base + "/" + p->name + "/tN",
            [=](benchmark::State &st) { BM_detect(st, s, size, p, cores); });
      }
    }

  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter fills the results only while the benchmarks execute.
  print_summary(scene_list, sizes);
  benchmark::Shutdown();
  // Missed targets are only printed; they do not change the exit status.
  return 0;
}
