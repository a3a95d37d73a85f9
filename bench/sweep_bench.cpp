// Benchmarks of the brindal sweep through its host-free core: a first
// computing call (the cache created and every piece computed), the same
// call again (every piece answered from the memo table), and the same sums
// computed by the same recursive halving without any memo, all in one run.
// The summary prints their ratios and the fill count after the first call
// against the number of distinct pieces the call needs.
//
//   sweep_bench [benchmark options]
//
// Fails (exit status 1) when the memo-less sums differ from the module's in
// any bit, or the fill count from the number of distinct pieces.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindal_core.h"

namespace {

// A sweep in the module's intended use: many polygonal paths through an
// image, each swept over a run of neighbouring row offsets.
struct scenario {
  const char *name;
  int num_levels;       // a strip spans 2^(num_levels - 1) column steps
  int start_level;      // level of the piece computed per strip
  std::uint64_t rows;   // rows of samples
  std::uint64_t strips;
  std::uint64_t paths;
  std::uint64_t offsets;
  double max_slope;

  std::vector<double> samples;    // rows x columns, column-major
  std::vector<double> positions;  // paths x (strips + 1), column-major
  std::uint64_t columns = 0;
};

std::uint64_t mix(std::uint64_t &s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
double uniform(std::uint64_t &s) { return static_cast<double>(mix(s) >> 11) * (1.0 / 9007199254740992.0); }

void build(scenario &sc) {
  std::uint64_t seed = 7;
  const std::uint64_t steps = std::uint64_t{1} << (sc.num_levels - 1);
  sc.columns = sc.strips * steps + 1;
  sc.samples.resize(sc.rows * sc.columns);
  for (std::uint64_t c = 0; c < sc.columns; ++c)
    for (std::uint64_t r = 0; r < sc.rows; ++r)
      sc.samples[r + c * sc.rows] = std::sin(0.05 * r) * std::cos(0.03 * c) + 0.1 * uniform(seed);
  // Paths: random walks whose row change per strip stays within the room of
  // the start level (max_slope per column step), kept inside the image for
  // every offset.
  const std::uint64_t knots = sc.strips + 1;
  sc.positions.resize(sc.paths * knots);
  const double piece_steps = static_cast<double>(std::uint64_t{1} << (sc.start_level - 1));
  const double reach = std::floor(piece_steps * sc.max_slope);
  const double lo = 1.0, hi = static_cast<double>(sc.rows - sc.offsets) - 2.0;
  for (std::uint64_t k = 0; k < sc.paths; ++k) {
    double row = lo + (hi - lo) * uniform(seed);
    for (std::uint64_t i = 0; i < knots; ++i) {
      sc.positions[k + i * sc.paths] = row;
      double next = std::floor(row) + std::floor((2.0 * uniform(seed) - 1.0) * reach);
      row = std::fmin(hi, std::fmax(lo, next)) + 0.5 * uniform(seed);
    }
  }
}

sweep_inputs inputs_of(const scenario &sc) {
  sweep_inputs in{};
  in.start_level = sc.start_level;
  in.num_levels = sc.num_levels;
  in.max_slope = sc.max_slope;
  in.first_offset = 0;
  in.num_offsets = static_cast<double>(sc.offsets);
  in.first_column = 0;
  in.positions = sc.positions.data();
  in.rows_positions = sc.paths;
  in.cols_positions = sc.strips + 1;
  in.samples = sc.samples.data();
  in.rows_samples = sc.rows;
  in.cols_samples = sc.columns;
  in.reset = 0;
  in.num_strips = static_cast<double>(sc.strips);
  return in;
}

const sweep_allocator heap = {std::malloc, std::calloc, nullptr, std::free};

void prepare_or_die(const sweep_inputs &in, const sweep_cache &cache, sweep_call &call) {
  sweep_error err{};
  if (sweep_prepare(&in, &cache, &call, &err) != SWEEP_OK) {
    std::fprintf(stderr, "sweep_prepare: %s\n", err.message);
    std::exit(2);
  }
}

// One computing call as the gateway makes it: checks, the cache when absent,
// the sums.
void computing_call(const sweep_inputs &in, sweep_cache &cache, std::vector<double> &sums) {
  sweep_call call{};
  prepare_or_die(in, cache, call);
  if (!cache.calculated) {
    sweep_error err{};
    if (new_sweep_cache(&cache, &heap, &call.sizing, &err) != SWEEP_OK) {
      std::fprintf(stderr, "new_sweep_cache: %s\n", err.message);
      std::exit(2);
    }
  }
  sums.assign(call.n, 0.0);
  sweep_compute(&call, &cache, sums.data());
}

// The same recursive halving with no memo: every piece computed every time
// it is needed, in the same operation order as line_integral.
double integral(int level, int num_levels, std::uint64_t start, std::uint64_t end, int substrip, int strip,
                const double *samples, std::uint64_t num_rows, int first_column) {
  if (level == 1) {
    const int c = substrip + (strip << (num_levels - 1)) + first_column;
    const int c1 = c + 1;
    return (samples[start + static_cast<std::uint64_t>(c) * num_rows] +
            samples[end + static_cast<std::uint64_t>(c1) * num_rows]) *
           0.5;
  }
  const auto mid = static_cast<std::uint64_t>(static_cast<double>(start + end) * 0.5);
  const double first = integral(level - 1, num_levels, start, mid, 2 * substrip, strip, samples, num_rows, first_column);
  const double second =
      integral(level - 1, num_levels, mid, end, 2 * substrip + 1, strip, samples, num_rows, first_column);
  return second + first;
}

// The sums of sweep_compute, computed with `integral`.
void memoless(const scenario &sc, std::vector<double> &sums) {
  const std::uint64_t n = sc.paths * sc.offsets;
  sums.assign(n, 0.0);
  for (std::uint64_t i = 0; i < sc.strips; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t t = j % sc.offsets, k = j / sc.offsets;
      const double d = static_cast<double>(t);
      const auto start = static_cast<std::uint64_t>(d + sc.positions[k + i * sc.paths]);
      const auto end = static_cast<std::uint64_t>(d + sc.positions[k + (i + 1) * sc.paths]);
      sums[j] = integral(sc.start_level, sc.num_levels, start, end, 0, static_cast<int>(i), sc.samples.data(), sc.rows,
                         0) +
                sums[j];
    }
}

// Distinct pieces a call needs: (strip, level, substrip, start, end) of
// every node of every recursion, each counted once.
std::uint64_t distinct_pieces(const scenario &sc) {
  struct key_hash {
    size_t operator()(const std::uint64_t &k) const { return std::hash<std::uint64_t>()(k * 0x9e3779b97f4a7c15ULL); }
  };
  std::unordered_set<std::uint64_t, key_hash> seen;
  // a piece is unique given level, substrip, strip, start and end; pack them
  auto key = [&](int level, int substrip, int strip, std::uint64_t start, std::uint64_t end) {
    std::uint64_t k = static_cast<std::uint64_t>(strip);
    k = k * 32 + static_cast<std::uint64_t>(level);
    k = k * (std::uint64_t{1} << sc.num_levels) + static_cast<std::uint64_t>(substrip);
    k = k * sc.rows + start;
    k = k * sc.rows + end;
    return k;
  };
  std::vector<std::tuple<int, int, std::uint64_t, std::uint64_t>> stack;
  const std::uint64_t n = sc.paths * sc.offsets;
  for (std::uint64_t i = 0; i < sc.strips; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t t = j % sc.offsets, k = j / sc.offsets;
      const double d = static_cast<double>(t);
      stack.clear();
      stack.emplace_back(sc.start_level, 0, static_cast<std::uint64_t>(d + sc.positions[k + i * sc.paths]),
                         static_cast<std::uint64_t>(d + sc.positions[k + (i + 1) * sc.paths]));
      while (!stack.empty()) {
        auto [level, sub, s, e] = stack.back();
        stack.pop_back();
        if (!seen.insert(key(level, sub, static_cast<int>(i), s, e)).second) continue;  // memo would answer
        if (level == 1) continue;
        const auto mid = static_cast<std::uint64_t>(static_cast<double>(s + e) * 0.5);
        stack.emplace_back(level - 1, 2 * sub + 1, mid, e);
        stack.emplace_back(level - 1, 2 * sub, s, mid);
      }
    }
  return seen.size();
}

std::vector<scenario> scenarios;

void BM_first(benchmark::State &state, scenario *sc) {
  const sweep_inputs in = inputs_of(*sc);
  std::vector<double> sums;
  for (auto _ : state) {
    sweep_cache cache{};
    computing_call(in, cache, sums);
    benchmark::DoNotOptimize(sums.data());
    state.PauseTiming();
    free_sweep_cache(&cache, &heap);
    state.ResumeTiming();
  }
}

void BM_repeat(benchmark::State &state, scenario *sc) {
  const sweep_inputs in = inputs_of(*sc);
  std::vector<double> sums;
  sweep_cache cache{};
  computing_call(in, cache, sums);
  for (auto _ : state) {
    computing_call(in, cache, sums);
    benchmark::DoNotOptimize(sums.data());
  }
  free_sweep_cache(&cache, &heap);
}

void BM_memoless(benchmark::State &state, scenario *sc) {
  std::vector<double> sums;
  for (auto _ : state) {
    memoless(*sc, sums);
    benchmark::DoNotOptimize(sums.data());
  }
}

std::map<std::string, double> ms_of;

class collecting_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.run_name.str();
      const std::string suffix = "/real_time";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
      const double ms = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e3;
      auto it = ms_of.find(name);
      if (it == ms_of.end() || ms < it->second) ms_of[name] = ms;  // the fastest repetition
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // paths x offsets sums over strips of 2^(levels-1) column steps
  scenarios.push_back({"sweep-256x32", 6, 6, 512, 16, 256, 32, 1.0, {}, {}});
  scenarios.push_back({"sweep-1024x64", 7, 7, 1024, 8, 1024, 64, 0.5, {}, {}});
  for (scenario &sc : scenarios) build(sc);

  for (scenario &sc : scenarios) {
    auto reg = [](const std::string &name, auto fn) {
      return benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    scenario *p = &sc;
    reg(std::string("first/") + sc.name, [p](benchmark::State &st) { BM_first(st, p); });
    reg(std::string("repeat/") + sc.name, [p](benchmark::State &st) { BM_repeat(st, p); });
    reg(std::string("memoless/") + sc.name, [p](benchmark::State &st) { BM_memoless(st, p); });
  }
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  int failures = 0;
  std::printf("\n== brindal: first call, repeated call, memo-less sums ==\n");
  std::printf("%-15s %9s %10s %11s | %9s %13s | %10s %10s\n", "scenario", "first ms", "repeat ms", "memoless ms",
              "first/rep", "first/memoless", "fill", "distinct");
  std::vector<std::string> targets;
  for (scenario &sc : scenarios) {
    const sweep_inputs in = inputs_of(sc);
    std::vector<double> with_memo, without;
    sweep_cache cache{};
    computing_call(in, cache, with_memo);
    const std::uint64_t fill = cache.counter;
    free_sweep_cache(&cache, &heap);
    memoless(sc, without);
    const bool same = with_memo.size() == without.size() &&
                      std::memcmp(with_memo.data(), without.data(), with_memo.size() * sizeof(double)) == 0;
    const std::uint64_t distinct = distinct_pieces(sc);
    if (!same) {
      std::printf("%s: the memo-less sums differ from the module's\n", sc.name);
      ++failures;
    }
    if (fill != distinct) ++failures;

    auto get = [&](const char *kind) {
      auto it = ms_of.find(std::string(kind) + "/" + sc.name);
      return it == ms_of.end() ? NAN : it->second;
    };
    const double first = get("first"), repeat = get("repeat"), none = get("memoless");
    std::printf("%-15s %9.2f %10.3f %11.2f | %9.1f %13.2f | %10llu %10llu%s\n", sc.name, first, repeat, none,
                first / repeat, first / none, static_cast<unsigned long long>(fill),
                static_cast<unsigned long long>(distinct), same ? "" : "  SUMS DIFFER");
    char buf[200];
    std::snprintf(buf, sizeof buf, "  %-44s %7.2f  >= 20.00  %s", (std::string(sc.name) + ": first / repeat").c_str(),
                  first / repeat, first / repeat >= 20.0 ? "met" : "NOT met");
    targets.push_back(buf);
    std::snprintf(buf, sizeof buf, "  %-44s %7.2f  <=  1.50  %s", (std::string(sc.name) + ": first / memo-less").c_str(),
                  first / none, first / none <= 1.5 ? "met" : "NOT met");
    targets.push_back(buf);
  }
  std::printf("\n== brindal targets ==\n");
  for (const std::string &t : targets) std::printf("%s\n", t.c_str());
  benchmark::Shutdown();
  return failures ? 1 : 0;
}
