// shaperstat: exports the kernel's traffic-control statistics to Prometheus.

#include <malloc.h>

#include <cstdio>

#include "app/run.hpp"
#include "common/version.hpp"

int main(int argc, char** argv) {
  // A scrape runs on whichever worker or helper thread is free; with one
  // malloc arena per thread the heap of a large host's scrape stays resident
  // many times over. Two arenas and early return of large blocks keep the
  // resident size near what one scrape needs.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  auto result = shaperstat::app::Run("shaperstat", shaperstat::version::Version, argc, argv);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
