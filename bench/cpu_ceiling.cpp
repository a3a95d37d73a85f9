// A fixed amount of arithmetic that touches no memory: run alone and then
// as several processes at once, it shows how much of a core each process
// still gets when that many run (frequency, cores shared with other work),
// the ceiling of any batch figure measured the same way.
//
//   cpu_ceiling [MILLIONS]   (default 300 iterations of a dependent chain)
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  const long n = (argc > 1 ? std::atol(argv[1]) : 300) * 1000000L;
  double s = 0.0;
  for (long i = 1; i <= n; i++) s += std::sqrt(static_cast<double>(i)) * 1e-9;
  // printed, so that the loop is not left out
  std::printf("%.6f\n", s);
  return 0;
}
