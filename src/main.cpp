// shaperstat: exports the kernel's traffic-control statistics to Prometheus.

#include <malloc.h>

#include <cstdio>

#include "app/run.hpp"
#include "common/version.hpp"

int main(int argc, char** argv) {
  // A scrape of a large host allocates the same large blocks every time (the
  // records of a dump, the samples of each family, the body of a compressed
  // answer). Given back to the system after each scrape, they came back as
  // fresh pages, and the page faults, the zeroing and the TLB flushes of
  // unmapping cost a third of a scrape's CPU time at 1,000 pairs. So large
  // blocks come from the heap, and up to 16 MiB free at its top stay for the
  // next scrape; every thread shares one arena, so the resident size stays
  // near the peak of one scrape (with an arena per thread it would be that
  // peak once per thread that served one).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  auto result = shaperstat::app::Run("shaperstat", shaperstat::version::Version, argc, argv);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
