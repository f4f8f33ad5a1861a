#include "collectors/walk.hpp"

#include "log/log.hpp"

namespace shaperstat::collectors {
namespace {

void WalkNamespace(Source& source, const std::string& ns, ObjectKind kind, const ObjectStep& step) {
  auto links = source.Interfaces(ns);
  if (!links) {
    SLOG_WARN("Get interface in netns {} failed: {}", ns, links.error().message);
    return;
  }
  for (const auto& link : *links.value()) {
    auto objects =
        kind == ObjectKind::kQdisc ? source.Qdiscs(ns, link.index) : source.Classes(ns, link.index);
    if (!objects) {
      if (kind == ObjectKind::kQdisc) {
        SLOG_WARN("Get qdiscs in netns {} failed: {}", ns, objects.error().message);
      } else {
        SLOG_WARN("Get classes in netns {} failed: {}", ns, objects.error().message);
      }
      continue;
    }
    for (const auto& object : objects.value()) step(WalkItem{kind, ns, link, object});
  }
}

}  // namespace

void Walk(Source& source, ObjectKind kind, const ObjectStep& step) {
  SLOG_INFO("Start collecting qdisc metrics");
  SLOG_INFO("get net namespace list");
  auto namespaces = source.NetNamespaces();
  if (!namespaces) {
    SLOG_WARN("Get net namespace list failed: {}", namespaces.error().message);
    return;
  }
  if (namespaces.value().empty()) {
    SLOG_INFO("No net namespace found");
    return;
  }
  for (const auto& ns : namespaces.value()) WalkNamespace(source, ns, kind, step);
}

}  // namespace shaperstat::collectors
