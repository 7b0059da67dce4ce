// The storage page's texts: crawler progress, space-recovered lines with
// unknown estimates, and the page of a node without a storage server.
#include "node/web/storage_status.hpp"

#include <gtest/gtest.h>

namespace merva::web {
namespace {

Response render(Resource& resource, const std::string& target) {
  Request req;
  req.uri = target;
  req.parse_target();
  Response response;
  resource.render(req).add_callback([&](const Response& r) { response = r; });
  return response;
}

Value mapping(std::vector<std::pair<std::string, Value>> entries) {
  ValueMap map;
  for (auto& [key, value] : entries) map.insert(key, std::move(value));
  return Value(std::move(map));
}

TEST(StorageStatusTexts, CrawlerProgress) {
  EXPECT_EQ(format_crawler_progress(mapping({{"cycle-in-progress", Value(false)},
                                             {"next-crawl-time", Value(1000.0)},
                                             {"remaining-wait-time", Value(90.0)},
                                             {"estimated-time-per-cycle", Value()}})),
            "Next crawl in 90 seconds");
  EXPECT_EQ(format_crawler_progress(mapping({{"cycle-in-progress", Value(true)},
                                             {"cycle-complete-percentage", Value(12.34)},
                                             {"estimated-cycle-complete-time-left", Value(99.9)},
                                             {"remaining-sleep-time", Value(4.0)},
                                             {"estimated-time-per-cycle", Value(7200.0)}})),
            "Current crawl 12.3% complete (ETA 99s) (next work in 4.00s)"
            " (estimated cycle time 120 minutes)");
  EXPECT_EQ(format_crawler_progress(mapping({{"cycle-in-progress", Value(true)},
                                             {"cycle-complete-percentage", Value(0.0)},
                                             {"estimated-cycle-complete-time-left", Value()},
                                             {"remaining-sleep-time", Value(4.0)},
                                             {"estimated-time-per-cycle", Value()}})),
            "Current crawl 0.0% complete (next work in 4.00s)");
}

TEST(StorageStatusTexts, RecoveredLines) {
  std::vector<std::pair<std::string, Value>> known, unknown;
  for (const char* measure : {"buckets", "shares", "sharebytes", "diskbytes"}) {
    for (const char* suffix : {"", "-mutable", "-immutable"}) {
      std::string key = std::string("actual-") + measure + suffix;
      known.emplace_back(key, Value(std::int64_t{2000}));
      unknown.emplace_back(key, Value());
    }
  }
  known[0].second = Value(3.9);  // buckets, an estimate: truncated
  EXPECT_EQ(format_recovered(mapping(known), "actual"),
            "2000 shares, 3 buckets (2000 mutable / 2000 immutable), 2.00 kB (2.00 kB / 2.00 kB)");
  // Just after a cycle starts every estimate is unknown.
  EXPECT_EQ(format_recovered(mapping(unknown), "actual"),
            "? shares, ? buckets (? mutable / ? immutable), unknown (unknown / unknown)");
}

TEST(StorageStatusPage, WithoutAStorageServer) {
  StorageStatus page(nullptr, "nick");
  Response html = render(page, "/storage");
  EXPECT_EQ(html.status, 200u);
  EXPECT_NE(html.body.find("<h1>No Storage Server Running</h1>"), std::string::npos);
  EXPECT_EQ(html.body.find("Accepting new shares"), std::string::npos);
  Response json = render(page, "/storage?t=json");
  EXPECT_EQ(json.status, 404u);
  EXPECT_EQ(json.body, "No Storage Server Running");
}

}  // namespace
}  // namespace merva::web
