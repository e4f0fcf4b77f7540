#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelno_tools {

// The node's statistics document in Prometheus' text exposition format
// (version 0.0.4): one family per figure, with HELP and TYPE lines, every
// sample labelled with the node's name. Counters end in "_total"; the drops
// are one counter with a "reason" label; times are in seconds. A member the
// document lacks (no upstream node, no store file) gives no sample.
std::string prometheus_text(const nlohmann::json& document);

// The content type a scrape is answered with.
inline constexpr const char* prometheus_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelno_tools
