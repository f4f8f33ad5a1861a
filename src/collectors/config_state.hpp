#pragma once
// One gauge telling whether the configuration file in force is the one on
// disk, so that an alert can catch a file that was present but rejected.

#include <memory>

#include "config/file_state.hpp"
#include "metrics/model.hpp"

namespace shaperstat::collectors {

class ConfigState : public metrics::Collector {
 public:
  explicit ConfigState(std::shared_ptr<const config::FileState> state);
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    descs.push_back(&desc_);
  }
  void Collect(metrics::SampleSink& sink) override;

 private:
  std::shared_ptr<const config::FileState> state_;
  metrics::Desc desc_;
};

}  // namespace shaperstat::collectors
