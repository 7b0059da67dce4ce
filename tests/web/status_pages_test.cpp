// The status list and the per-operation pages over status records made
// here: order and JSON of the list, the child names it accepts, the lanes
// and bounds of a download's timeline, and the texts of the upload,
// retrieve, publish and map-update pages in their unfinished states.
#include <gtest/gtest.h>

#include "node/immutable/downloader/status.hpp"
#include "node/immutable/upload.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/mutable_status.hpp"
#include "node/web/status.hpp"
#include "node/web/transfer_status.hpp"

namespace merva::web {
namespace {

using immutable::downloader::DownloadStatus;

// A server that has names and an id but no storage behind it. It suffices because the pages under
// test describe servers and do not contact them.
class NamedServer : public IServer {
 public:
  NamedServer(std::string name, std::string id) : name_(std::move(name)), id_(std::move(id)) {}
  std::string get_nickname() const override { return name_; }
  std::string get_name() const override { return name_; }
  // Differs from the short name so that a test can see which of the two a page uses.
  std::string get_longname() const override { return "long-" + name_; }
  Bytes get_serverid() const override { return to_bytes(id_); }
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  std::shared_ptr<IStorageServer> get_storage_server() const override { return nullptr; }
  Bytes get_lease_seed() const override { return {}; }
  std::optional<VersionMessage> get_version() const override { return std::nullopt; }

 private:
  std::string name_;
  std::string id_;
};

// As the pages are called directly, a failure arrives in the second callback and is reported with
// its target. Both callbacks write to locals, so the page has to answer before this returns.
Response render(Resource& resource, const std::string& target) {
  Request req;
  req.method = "GET";
  req.uri = target;
  req.parse_target();
  Response response;
  bool failed = false;
  resource.render(req).add_callbacks([&](const Response& r) { response = r; },
                                     [&](std::exception_ptr) { failed = true; });
  EXPECT_FALSE(failed) << target;
  return response;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Lanes, OverlappingEventsTakeTheLowestFreeLane) {
  LaneFinder lanes;
  // A lane is free when its last event finished strictly before the new one starts. Lane 0 is busy
  // until 5.0 here, so the event at 2.0 opens lane 1.
  EXPECT_EQ(lanes.place(1.0, 5.0), 0u);
  EXPECT_EQ(lanes.place(2.0, 3.0), 1u);           // starts before the first finished
  EXPECT_EQ(lanes.place(6.0, 7.0), 0u);           // after the first finished
  EXPECT_EQ(lanes.place(7.0, std::nullopt), 1u);  // lane 1 free since 3.0; 0 not strictly
  // Lane 0 has been free since 7.0. The next event starts at 100.5, before this one ends, and lane
  // 1 is held by the event without a finish, so lane 2 is opened.
  EXPECT_EQ(lanes.place(100.0, 101.0), 0u);
  EXPECT_EQ(lanes.place(100.5, 102.0), 2u);  // a running event keeps lane 1 closed
  EXPECT_EQ(lanes.lanes(), 3u);
}

TEST(Timeline, DyhbOnlyDownloadAndBlockRequestGroups) {
  auto a = std::make_shared<NamedServer>("a", "server-a");
  auto b = std::make_shared<NamedServer>("b", "server-b");
  auto status = std::make_shared<DownloadStatus>(to_bytes("0123456789abcdef"), 1000);
  // Server a answers without shares and server b with shares 1 and 2. The times overlap, with b
  // asked at 10.1 before a finished at 10.5.
  status->add_dyhb_request(a, 10.0).finished({}, 10.5);
  status->add_dyhb_request(b, 10.1).finished({1, 2}, 10.75);
  Value json = download_event_json(*status);
  std::string text = util::jsonbytes::dumps(json);
  // The lower bound is null because these requests do not set a first timestamp. The upper bound
  // is the latest finish, 10.75.
  EXPECT_TRUE(contains(text, "\"bounds\": {\"min\": null, \"max\": 10.75}")) << text;
  EXPECT_TRUE(contains(text, "\"num_serverids\": 2"));
  // Servers are numbered in the order of their requests. This table has the short names, while the
  // events carry the long ones.
  EXPECT_TRUE(contains(text, "\"serverids\": {\"0\": \"a\", \"1\": \"b\"}"));
  EXPECT_TRUE(contains(text, "\"finish_time\": 10.5, \"serverid\": \"long-a\", \"row\": 0"));
  EXPECT_EQ(server_color(to_bytes("server-a")).size(), 7u);

  // The page: relative times are absolute without a first timestamp, and a
  // DYHB answer without shares shows "-".
  DownloadStatusPage page(status);
  Response html = render(page, "/status/down-1");
  EXPECT_TRUE(contains(html.body, "+10.000000s")) << html.body;
  EXPECT_TRUE(contains(html.body, "<td>-</td>"));
  EXPECT_TRUE(contains(html.body, "(None)"));

  // Two groups of block requests. In the first, for server a, the request at 11.5 starts before
  // the one from 11.0 to 12.0 has finished, so it needs a second row. The second, for server b,
  // has one unfinished request and one row.
  status->add_block_request(a, 0, 0, 100, 11.0).finished(100, 12.0);
  status->add_block_request(b, 1, 0, 100, 11.0);
  status->add_block_request(a, 0, 100, 100, 11.5);
  // The earlier text was a snapshot, so the timeline is built again from the same record.
  text = util::jsonbytes::dumps(download_event_json(*status));
  // Rows per group: two for a and one for b. A row is given as group and lane, so [0, 1] is the
  // overlapping request of a and [1, 0] the request of b.
  EXPECT_TRUE(contains(text, "\"block_rownums\": [2, 1]")) << text;
  EXPECT_TRUE(contains(text, "\"row\": [0, 1]"));
  EXPECT_TRUE(contains(text, "\"row\": [1, 0]"));
}

TEST(UploadPage, ResultsAppearOnceTheUploadFinished) {
  auto status = std::make_shared<immutable::UploadStatus>();
  // Sets one progress figure to a half and leaves the rest of the record untouched, so the page
  // has to cope with missing values and leave out the results.
  status->set_progress(0, 0.5);
  UploadStatusPage page(status);
  Response html = render(page, "/status/up-1");
  EXPECT_EQ(html.status, 200u);
  EXPECT_TRUE(contains(html.body, "50.0%"));
  EXPECT_TRUE(contains(html.body, "(unknown)"));
  EXPECT_FALSE(contains(html.body, "Upload Results"));
}

TEST(StatusList, OrderJsonAndChildren) {
  auto history = std::make_shared<client::History>();
  auto status = std::make_shared<Status>(history);
  // An empty history still has both lists. The same page object is asked again below and shows the
  // records added since, so it reads the history on every request.
  EXPECT_EQ(render(*status, "/status?t=json").body, "{\"active\": [], \"recent\": []}\n");

  auto upload = std::make_shared<immutable::UploadStatus>();
  upload->set_size(1234);
  // An inactive upload belongs to the recent list, which is why it heads "recent" in the JSON
  // below.
  upload->set_active(false);
  history->add_upload(upload);
  auto update = std::make_shared<mutable_::UpdateStatus>();
  update->set_mode("MODE_READ");
  history->notify_mapupdate(update);
  auto download = std::make_shared<DownloadStatus>(to_bytes("0123456789abcdef"), 99);
  history->add_download(download);  // not started yet: still listed

  Response json = render(*status, "/status?t=json");
  EXPECT_TRUE(contains(json.body,
                       "\"total-size\": \"-NA-\", \"status\": \"Not started\", "
                       "\"type\": \"mapupdate\", \"mode\": \"MODE_READ\""))
      << json.body;
  EXPECT_TRUE(contains(json.body, "\"type\": \"download\", \"progress\": 0.0"));
  // The storage index was not set and is written as null, while the size that was set appears as a
  // number.
  EXPECT_TRUE(contains(json.body,
                       "\"recent\": [{\"storage-index-string\": null, "
                       "\"total-size\": 1234"));
  Response html = render(*status, "/status");
  EXPECT_TRUE(contains(html.body, "<td>mapupdate MODE_READ</td>")) << html.body;
  EXPECT_TRUE(contains(html.body, "<td>-NA-</td>"));
  EXPECT_TRUE(contains(html.body, "hash: 0.0%, ciphertext: 0.0%, encode: 0.0%"));
  // The number in the link is the record's own counter. Taking it from the record keeps the test
  // independent of how many records were made before.
  EXPECT_TRUE(contains(html.body, "href=\"/status/up-" + std::to_string(upload->get_counter())));

  Request req;
  // Looks up a child by name and gives null where there is none. An exception from the lookup
  // passes through to the caller, which the checks of malformed names rely on.
  auto child = [&](const std::string& name) {
    std::shared_ptr<Resource> found;
    status->get_dynamic_child(name, req).add_callback(
        [&](const std::shared_ptr<Resource>& r) { found = r; });
    return found;
  };
  EXPECT_TRUE(child("up-" + std::to_string(upload->get_counter())));
  EXPECT_TRUE(child("mapupdate-" + std::to_string(update->get_counter())));
  EXPECT_TRUE(child("down-" + std::to_string(download->get_counter())));
  // An unknown kind or an unknown number gives no resource, not an exception.
  EXPECT_FALSE(child("foo-1"));
  EXPECT_FALSE(child("down-99999"));
  // A name needs exactly one dash. Both the code and the text of the error are compared, which
  // EXPECT_THROW could not do, hence the try block.
  for (const char* bad : {"up", "up-1-2"}) {
    try {
      child(bad);
      ADD_FAILURE() << bad;
    } catch (const WebError& e) {
      EXPECT_EQ(e.code(), 400u);
      EXPECT_EQ(e.text(), std::string("no '-' in '") + bad + "'");
    }
  }
  // With one dash the name has the right shape, but "x" is not a number, and that gives a
  // different exception from the one for a wrong shape.
  EXPECT_THROW(child("up-x"), std::invalid_argument);
}

TEST(HelperUploads, AreFoundUnderUp) {
  auto history = std::make_shared<client::History>();
  auto helper_upload = std::make_shared<immutable::UploadStatus>();
  // Recorded as a helper's upload and not through add_upload, yet it has to be found under the
  // same "up-" prefix.
  history->notify_helper_upload(helper_upload);
  auto status = std::make_shared<Status>(history);
  Request req;
  std::shared_ptr<Resource> found;
  status->get_dynamic_child("up-" + std::to_string(helper_upload->get_counter()), req)
      .add_callback([&](const std::shared_ptr<Resource>& r) { found = r; });
  // The cast gives null for a missing child as well as for a page of another type, so one check
  // covers both.
  EXPECT_TRUE(std::dynamic_pointer_cast<UploadStatusPage>(found));
}

TEST(MutablePages, UnfinishedRecords) {
  auto retrieve = std::make_shared<mutable_::RetrieveStatus>();
  // The ids begin with bytes 1 and 2, so by id zed comes before amy, and by name amy comes before
  // zed. The two orders can thus be told apart on the page.
  auto zed = std::make_shared<NamedServer>("zed", "\x01server-id-one-xxxx");
  auto amy = std::make_shared<NamedServer>("amy", "\x02server-id-two-xxxx");
  retrieve->add_fetch_timing(zed, 0.5);
  // A second timing for the same server follows, so amy has two entries to show under one name.
  retrieve->add_fetch_timing(amy, 0.25);
  retrieve->add_fetch_timing(amy, 2.0);
  RetrieveStatusPage retrieve_page(retrieve);
  Response html = render(retrieve_page, "/status/retrieve-1");
  EXPECT_TRUE(contains(html.body, "Current Size: <span>(unknown)</span>")) << html.body;
  EXPECT_TRUE(contains(html.body, "Encoding: ? of ?"));
  // A total that was not measured reads None, while the decoding time starts from 0.0. The figure
  // in parentheses is None in both cases.
  EXPECT_TRUE(contains(html.body, "Total: <span>None</span> (<span>None</span>)"));
  EXPECT_TRUE(contains(html.body, "Decoding: <span>0.0</span> (<span>None</span>)"));
  std::size_t first = html.body.find("[amy]: ");
  std::size_t second = html.body.find("[zed]: ");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second) << "ordered by name, not by id";
  // The section is left out when no problem was recorded.
  EXPECT_FALSE(contains(html.body, "Server Problems"));
  EXPECT_EQ(render(retrieve_page, "/status/retrieve-1?t=json").status, 400u);

  auto publish = std::make_shared<mutable_::PublishStatus>();
  PublishStatusPage publish_page(publish);
  html = render(publish_page, "/status/publish-1");
  EXPECT_TRUE(contains(html.body, "Encoding: ? of ?"));
  EXPECT_TRUE(contains(html.body, "<div>None</div>")) << html.body;

  auto update = std::make_shared<mutable_::UpdateStatus>();
  // Sets the source of the private key and one timing, and leaves the update unfinished. The label
  // "late" given with the timing is what appears before the parenthesis on the page.
  update->set_privkey_from(amy);
  update->add_per_server_time(zed, "late", 1.0, 0.5);
  MapupdateStatusPage update_page(update);
  html = render(update_page, "/status/mapupdate-1");
  EXPECT_TRUE(contains(html.body, "Cumulative Verify: <span>0</span>")) << html.body;
  EXPECT_TRUE(contains(html.body, "Got privkey from: [amy]"));
  EXPECT_TRUE(contains(html.body, "Finished: <span>not yet</span>"));
  EXPECT_TRUE(contains(html.body, "[zed]: late("));
}

}  // namespace
}  // namespace merva::web
