#pragma once
// How the reloads of the web configuration file went: whether the last one
// was applied, when settings were last applied, and how many were refused
// because they would have taken TLS or basic auth away.

#include <memory>
#include <vector>

#include "config/web_config_state.hpp"
#include "metrics/model.hpp"

namespace shaperstat::collectors {

class WebConfigState : public metrics::Collector {
 public:
  explicit WebConfigState(std::shared_ptr<const config::WebConfigState> state);
  void Describe(std::vector<const metrics::Desc*>& descs) const override {
    descs.insert(descs.end(), {&successful_, &applied_at_, &refused_});
  }
  void Collect(metrics::SampleSink& sink) override;

 private:
  std::shared_ptr<const config::WebConfigState> state_;
  metrics::Desc successful_;
  metrics::Desc applied_at_;
  metrics::Desc refused_;
};

}  // namespace shaperstat::collectors
