#include "collectors/class_read_ahead.hpp"

namespace shaperstat::collectors {

ClassesByLink DumpClasses(tc::Kernel& kernel, const std::string& ns,
                          std::span<const uint32_t> ifindexes) {
  ClassesByLink by_link;
  auto dumps = kernel.DumpClasses(ns, ifindexes);
  for (std::size_t i = 0; i < ifindexes.size(); ++i) {
    if (!dumps) {
      by_link.emplace(ifindexes[i], dumps.error());
    } else if (auto& dump = dumps.value()[i]; !dump) {
      by_link.emplace(ifindexes[i], dump.error());
    } else {
      by_link.emplace(ifindexes[i], std::make_shared<const tc::TcObjects>(std::move(dump).value()));
    }
  }
  return by_link;
}

void ClassReadAhead::Start(const std::string& ns, std::vector<uint32_t> ifindexes) {
  {
    std::lock_guard lock(mutex_);
    if (!started_.insert(ns).second) return;
    queued_.emplace_back(ns, std::move(ifindexes));
  }
  changed_.notify_all();
  if (!reader_.joinable()) reader_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

std::optional<ClassesByLink> ClassReadAhead::Take(const std::string& ns) {
  std::unique_lock lock(mutex_);
  if (!started_.contains(ns)) return std::nullopt;
  changed_.wait(lock, [&] { return read_.contains(ns); });
  auto node = read_.extract(read_.find(ns));
  return std::move(node.mapped());
}

void ClassReadAhead::Run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [this] { return !queued_.empty(); }) && !stop.stop_requested()) {
    auto [ns, ifindexes] = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    ClassesByLink dumps = DumpClasses(kernel_, ns, ifindexes);
    lock.lock();
    read_.emplace(ns, std::move(dumps));
    changed_.notify_all();
  }
}

}  // namespace shaperstat::collectors
