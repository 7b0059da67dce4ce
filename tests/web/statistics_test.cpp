// The statistics page's formats: OpenMetrics names, values and order (also
// read back by the Python client's OpenMetrics parser), the JSON and HTML
// forms, and the helper status without a helper.
#include "node/web/statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/util/temp_dir.hpp"

namespace merva::web {
namespace {

// A producer whose answer is fixed at construction, so the expected page text can be written out
// exactly.
class FixedStats final : public IStatsProducer {
 public:
  explicit FixedStats(ValueMap stats) : stats_(std::move(stats)) {}
  ValueMap get_stats() const override { return stats_; }

 private:
  ValueMap stats_;
};

// Runs the resource in-process, with no server between. The callback writes into the local
// response, so the page has to answer before render returns. An answer that had not come would
// leave the caller a default Response.
Response render(Resource& resource, const std::string& target, std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  req.uri = target;
  // Has to follow the assignment of uri, which holds the target it parses.
  req.parse_target();
  Response response;
  resource.render(req).add_callback([&](const Response& r) { response = r; });
  return response;
}

TEST(OpenMetrics, NamesBecomeSampleNamesTheFormatAllows) {
  // The digits of a percentile lose their underscore and go behind "0.": 99_9 becomes 0.999 and
  // 01_0 becomes 0.010, with the trailing zero kept. Replacement works on bytes, not characters:
  // in the odd name the slash and the two UTF-8 bytes of the accented letter give three
  // underscores. A colon is legal in a sample name and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node.uptime", "node_uptime"},
      {"storage_server.latencies.get.99_9_percentile",
       "storage_server_latencies_get{quantile=\"0.999\"}"},
      {"storage_server.latencies.get.01_0_percentile",
       "storage_server_latencies_get{quantile=\"0.010\"}"},
      {"storage_server.latencies.get.mean", "storage_server_latencies_get_mean"},
      {"storage_server.latencies.add-lease.samplesize",
       "storage_server_latencies_add_lease_samplesize"},
      {"storage_server.latencies.add-lease.50_0_percentile",
       "storage_server_latencies_add_lease{quantile=\"0.500\"}"},
      {"odd name/\xc3\xa9", "odd_name___"},
      {"a:b", "a:b"},
  };
  for (const auto& [name, mangled] : cases) EXPECT_EQ(mangle_name(name), mangled) << name;
}

TEST(OpenMetrics, ValuesAreOpenMetricsNumbers) {
  // A null still gives a number, so a statistic without a value keeps its line in the text.
  EXPECT_EQ(mangle_value(Value()), "NaN");
  EXPECT_EQ(mangle_value(Value(std::int64_t{42})), "42");
  // A double keeps its fraction where the integer 42 has none. This and the two exponent forms
  // below are what Python's repr writes.
  EXPECT_EQ(mangle_value(Value(12.0)), "12.0");
  EXPECT_EQ(mangle_value(Value(0.00001)), "1e-05");
  EXPECT_EQ(mangle_value(Value(1e16)), "1e+16");
  EXPECT_EQ(mangle_value(Value(true)), "1");
  EXPECT_EQ(mangle_value(Value(std::numeric_limits<double>::infinity())), "+Inf");
  EXPECT_EQ(mangle_value(Value(std::nan(""))), "NaN");
  EXPECT_EQ(mangle_value(Value("text")), "NaN");
}

TEST(OpenMetrics, EmptyStatisticsAreOnlyTheEnd) {
  Value stats =
      Value::map({{Value("counters"), Value(ValueMap())}, {Value("stats"), Value(ValueMap())}});
  EXPECT_EQ(openmetrics_text(stats), "# EOF\n");
}

// Inserted out of name order on purpose, so the writer has to sort. The names with add-lease and
// add_lease become the same sample name, and one percentile is null.
Value sample_stats() {
  ValueMap counters;
  counters.insert("b.x", Value(std::int64_t{2}));
  counters.insert("a.y", Value(std::int64_t{1}));
  ValueMap stats;
  stats.insert("storage_server.latencies.get.mean", Value(0.5));
  stats.insert("storage_server.latencies.get.99_9_percentile", Value());
  stats.insert("storage_server.latencies.get.01_0_percentile", Value(0.25));
  stats.insert("storage_server.latencies.add-lease.mean", Value(0.125));
  stats.insert("storage_server.latencies.add_lease.mean", Value(0.75));
  stats.insert("node.uptime", Value(12.0));
  return Value::map({{Value("counters"), Value(counters)}, {Value("stats"), Value(stats)}});
}

TEST(OpenMetrics, CountersThenStatisticsInNameOrderAndClashesWrittenOnce) {
  // The order is that of the raw names, not of the mangled ones: get.99_9 comes before get.mean
  // because '9' sorts before 'm', while '_' would sort before '{' after mangling. For the clash,
  // add-lease sorts first, so its 0.125 is written and the 0.75 of add_lease is dropped.
  EXPECT_EQ(openmetrics_text(sample_stats()),
            "merva_counters_a_y 1\n"
            "merva_counters_b_x 2\n"
            "merva_stats_node_uptime 12.0\n"
            "merva_stats_storage_server_latencies_add_lease_mean 0.125\n"
            "merva_stats_storage_server_latencies_get{quantile=\"0.010\"} 0.25\n"
            "merva_stats_storage_server_latencies_get{quantile=\"0.999\"} NaN\n"
            "merva_stats_storage_server_latencies_get_mean 0.5\n"
            "# EOF\n");
}

TEST(OpenMetrics, TheTextPassesThePythonParser) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/prometheus_client")) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  tests::TempDir dir;
  std::string path = dir / "metrics.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path) << openmetrics_text(sample_stats());
  // The path follows the quoted script and so becomes sys.argv[1]. Seven samples are expected: two
  // counters and five of the six statistics, since two share a name. A parse error ends Python
  // with a nonzero status too, so both failures show.
  std::string command =
      "/usr/bin/python3 -c 'import sys; from prometheus_client.openmetrics.parser import "
      "text_string_to_metric_families as p; n = sum(len(f.samples) for f in "
      "p(open(sys.argv[1]).read())); sys.exit(0 if n == 7 else 3)' " +
      path;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(StatisticsPage, FormatsAreChosenByTAlone) {
  auto provider = std::make_shared<StatsProvider>();
  // Counting the same name twice adds up, 5 + 5 = 10, and does not replace the first amount.
  provider->count("uploader.files_uploaded", 5);
  provider->count("uploader.files_uploaded", 5);
  provider->count("uploader.bytes_uploaded", 12345);
  // A local object that the provider is told about, so it is unregistered at the end of the test,
  // before it goes away.
  FixedStats producer(ValueMap{{Value("node.uptime"), Value(3.5)}});
  provider->register_producer(producer);
  Statistics page(provider);

  Response json = render(page, "/statistics?t=json");
  EXPECT_EQ(json.header("Content-Type"), "text/plain");
  // The counters stand in the order in which they were first counted, files before bytes, unlike
  // the sorted OpenMetrics text.
  EXPECT_EQ(json.body,
            "{\n \"counters\": {\n  \"uploader.files_uploaded\": 10,\n"
            "  \"uploader.bytes_uploaded\": 12345\n },\n \"stats\": {\n"
            "  \"node.uptime\": 3.5\n }\n}\n");
  EXPECT_EQ(render(page, "/statistics?t=json", "POST").body, json.body);

  Response metrics = render(page, "/statistics?t=openmetrics");
  EXPECT_EQ(metrics.header("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The line break in the searched text keeps 10 from matching a longer number such as 100.
  EXPECT_NE(metrics.body.find("merva_counters_uploader_files_uploaded 10\n"), std::string::npos);

  Response html = render(page, "/statistics");
  // The short form counts in thousands: 12345 bytes are 12.3kB. The line below it shows that
  // counters nobody has counted yet read as zero.
  EXPECT_NE(html.body.find("10 files / 12345 bytes (12.3kB)"), std::string::npos);
  EXPECT_NE(html.body.find("0 files / 0 bytes (0B)"), std::string::npos);
  EXPECT_NE(html.body.find("\"node.uptime\": 3.5"), std::string::npos) << html.body;

  // An unknown format is an error and does not fall back to HTML.
  EXPECT_EQ(render(page, "/statistics?t=bogus").status, 400u);
  provider->unregister_producer(producer);
}

TEST(HelperStatusPage, WithoutAHelper) {
  HelperStatus page(nullptr);
  Response json = render(page, "/helper_status?t=json");
  EXPECT_EQ(json.body, "{}\n");
  Response html = render(page, "/helper_status");
  EXPECT_NE(html.body.find("<h1>No helper is running</h1>"), std::string::npos);
  EXPECT_EQ(html.body.find("Active"), std::string::npos);
}

}  // namespace
}  // namespace merva::web
