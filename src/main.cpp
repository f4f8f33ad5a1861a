// shaperstat: exports the kernel's traffic-control statistics to Prometheus.

#include <cstdio>

#include "app/run.hpp"
#include "common/version.hpp"

int main(int argc, char** argv) {
  auto result = shaperstat::app::Run("shaperstat", shaperstat::version::Version, argc, argv);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
