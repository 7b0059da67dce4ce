// /statistics (the node's counters and statistics as HTML, JSON and
// OpenMetrics text for a metrics scraper) and /helper_status (the counters
// of this node's upload helper). Both answer every method alike, the format
// being chosen by `t` alone. Loop-thread only.
#pragma once

#include <memory>
#include <string>

#include "node/core/stats.hpp"
#include "node/web/common.hpp"

namespace merva::immutable {
class Helper;
}

namespace merva::web {

// A statistic's name as an OpenMetrics sample name (without the prefix):
// "." becomes "_", a percentile suffix "_DD_D_percentile" becomes the label
// set {quantile="0.DDD"}, and every other character the format does not
// allow in a name becomes "_".
std::string mangle_name(const std::string& name);
// A statistic's value as an OpenMetrics number: none (and anything that is
// not a number) is NaN.
std::string mangle_value(const Value& value);
// The OpenMetrics exposition of {"counters": ..., "stats": ...}: counters,
// then statistics, each in code-point order of their names, then "# EOF".
// Names that mangle alike are written once; the clash is logged.
std::string openmetrics_text(const Value& stats);

class Statistics final : public MultiFormatResource {
 public:
  explicit Statistics(std::shared_ptr<StatsProvider> provider) : provider_(std::move(provider)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<StatsProvider> provider_;
};

class HelperStatus final : public MultiFormatResource {
 public:
  explicit HelperStatus(std::shared_ptr<immutable::Helper> helper) : helper_(std::move(helper)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<immutable::Helper> helper_;
};

}  // namespace merva::web
