// A node made from a node directory, as the node-creation functions make it
// (providers, handlers, tub options, main tub, then the Node), started and
// stopped on 127.0.0.1 with the test clock: its files, the order of its
// children, its log port, incident reports and log gatherer.
#include "node/core/node.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "node/core/endpoint_config.hpp"
#include "node/core/protocol_switch.hpp"
#include "node/rpc/logtool.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/util/node_files.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {

using tests::TempDir;

using tests::exists;
using tests::mode_of;
using tests::read_text;

// Records when it starts and stops, and what the node's tubs were doing then.
class RecordingService final : public util::Service {
 public:
  explicit RecordingService(std::vector<std::string>& events) : events_(events) {}
  std::function<std::string()> probe;
  // The event is recorded before the base class call, so the probe sees the node as it was when
  // the start reached this child. With no probe set the entry is just "start " with its trailing
  // space.
  void start_service() override {
    events_.push_back("start " + (probe ? probe() : ""));
    Service::start_service();
  }
  // Recorded on entry as well, before the base class's Deferred exists, so the entry shows which
  // tubs were still up when the stop arrived here.
  Deferred<void> stop_service() override {
    events_.push_back("stop " + (probe ? probe() : ""));
    return Service::stop_service();
  }

 private:
  // Borrowed from the test body: the vector must stay alive for as long as the service can still
  // be started or stopped.
  std::vector<std::string>& events_;
};

// Adds nothing but a node type to Node, so the children, files and log messages seen in these
// tests come from the base class.
class TestNode final : public Node {
 public:
  using Node::Node;
  std::string_view nodetype() const override { return "test"; }
};

class NodeTest : public ::testing::Test {
 protected:
  // Has to run before make_node(), which reads its settings from the node directory.
  void write_config(const std::string& text) { util::write(dir / "merva.cfg", text, "wt"); }

  // A node on 127.0.0.1 only: a free port, written into tub.port/location.
  void write_loopback_config(const std::string& more = "") {
    std::uint16_t port = util::allocate_tcp_port();
    std::string p = std::to_string(port);
    write_config("[node]\nnickname = alice\ntub.port = tcp:" + p +
                 ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p + "\n" + more);
  }

  // Each step needs the results of the ones before it: the directory, then the config read from
  // it, the providers, the handlers that use the providers, and the tub that uses them all.
  // Calling it again on the same directory must keep the identity stored there, which
  // IdentityLastsAcrossStarts checks.
  std::shared_ptr<TestNode> make_node() {
    create_node_dir(dir.path(), PRIVATE_README);
    NodeConfig config = read_config(dir.path(), "client.port", {}, client_valid_config());
    auto i2p = create_i2p_provider(config);
    auto tor = create_tor_provider(config);
    ConnectionHandlers handlers =
        create_connection_handlers(config, *i2p, *tor, tcp_client_endpoint());
    NodeTubOptions options = create_tub_options(config);
    // The callback supplies a fixed address list, so the tub does not depend on the network
    // addresses of the machine running the test.
    auto main_tub = create_main_tub(loop, config, options, handlers.default_connection_handlers,
                                    handlers.handlers, *i2p, *tor, {},
                                    [] { return std::vector<std::string>{"127.0.0.1"}; });
    // The config is moved only here, after the providers, handlers, options and tub have read it.
    return std::make_shared<TestNode>(loop, std::move(config), std::move(main_tub), i2p, tor);
  }

  // Runs the loop until the stop has finished, since stop_service() only begins it. The result is
  // void, so value() is called just to bring out a stop that failed.
  void stop(Node& node) {
    Deferred<void> stopped = node.stop_service();
    loop.run_until(stopped, 20);
    stopped.value();
  }

  // Fixture members outlive the locals of a test body, so nodes and tubs made on this loop are
  // gone before it is. Its clock moves only when a test advances it.
  util::EventLoop loop{util::ClockKind::test};
  TempDir dir;
};

TEST_F(NodeTest, StartsAndStopsWithItsFiles) {
  write_loopback_config();
  auto node = make_node();
  std::vector<std::string> events;
  auto service = std::make_shared<RecordingService>(events);
  // Captures the local variable `node` by reference. A copy of the pointer would make a cycle,
  // node to service to probe to node, and the node would never be destroyed.
  service->probe = [&] {
    return std::string(node->tub()->is_listening() ? "listening" : "closed") +
           (exists(dir / "private/logport.furl") ? " logport" : "");
  };
  // Added before the start, which makes it the third child, behind the two tubs, and lets the node
  // start and stop it.
  node->add_service(service);

  // Children: the log tub, the main tub, then the subclass's.
  ASSERT_EQ(node->services().size(), 3u);
  // The addresses are compared, so these must be the very same tubs. A child of another type makes
  // the cast throw and fails the test.
  EXPECT_EQ(&dynamic_cast<TubService&>(*node->services()[0]).tub(), &node->log_tub());
  EXPECT_EQ(&dynamic_cast<TubService&>(*node->services()[1]).tub(), node->tub());

  EXPECT_EQ(node->nickname(), "alice");
  ASSERT_TRUE(node->nodeid());
  EXPECT_EQ(node->nodeid()->size(), 20u);
  // The node id is 20 raw bytes, while the short form is the first 8 characters of the tub id's
  // text.
  EXPECT_EQ(*node->short_nodeid(), node->tub()->tub_id().substr(0, 8));
  EXPECT_EQ(read_text(dir / "my_nodeid"), node->tub()->tub_id() + "\n");
  EXPECT_TRUE(node->_is_tub_listening());
  EXPECT_NE(protocol_switch_of(*node->tub()), nullptr);
  EXPECT_NE(node->log_tub().tub_id(), node->tub()->tub_id());
  EXPECT_EQ(node->log_tub().location().rfind("localhost:", 0), 0u);

  EXPECT_EQ(mode_of(dir / "private"), 0700u);
  EXPECT_EQ(mode_of(dir / "private/node.pem"), 0600u);
  EXPECT_TRUE(util::get_pathinfo(dir / "logs/incidents").isdir);
  // Constructing the node opens the main tub's port but does not yet write the log port's furl;
  // that comes with the start.
  EXPECT_FALSE(exists(dir / "private/logport.furl"));

  node->start_service();
  // The single entry shows that the furl file was already written when the third child was
  // started.
  EXPECT_EQ(events, std::vector<std::string>{"start listening logport"});
  EXPECT_EQ(read_text(dir / "private/logport.furl"), node->logport_furl() + "\n");
  EXPECT_EQ(mode_of(dir / "private/logport.furl"), 0600u);
  // The log tool's own reader must give the furl without the newline that ends the file.
  EXPECT_EQ(rpc::logport_furl_of(dir.path()), node->logport_furl());

  stop(*node);
  // The subclass's service stopped while the main tub still listened.
  EXPECT_EQ(events,
            (std::vector<std::string>{"start listening logport", "stop listening logport"}));
  EXPECT_FALSE(node->_is_tub_listening());
  EXPECT_FALSE(node->log_tub().is_listening());
}

TEST_F(NodeTest, IdentityLastsAcrossStarts) {
  write_loopback_config();
  std::string first_id;
  {
    auto node = make_node();
    first_id = node->tub()->tub_id();
    node->start_service();
    // The second node listens on the same configured port from construction on, so the first has
    // to be stopped before it is made.
    stop(*node);
  }
  std::string first_file = read_text(dir / "my_nodeid");
  // Not started: the tub id and my_nodeid are settled by construction alone.
  auto again = make_node();
  EXPECT_EQ(again->tub()->tub_id(), first_id);
  EXPECT_EQ(read_text(dir / "my_nodeid"), first_file);
}

// Disabling the port and location only stops the listening. The tub is still made, because the
// node id and my_nodeid come from it.
TEST_F(NodeTest, ADisabledTubStillGivesANodeId) {
  write_config("[node]\ntub.port = disabled\ntub.location = disabled\n");
  auto node = make_node();
  ASSERT_NE(node->tub(), nullptr);
  EXPECT_FALSE(node->_is_tub_listening());
  ASSERT_TRUE(node->nodeid());
  EXPECT_EQ(read_text(dir / "my_nodeid"), node->tub()->tub_id() + "\n");
}

TEST_F(NodeTest, WithoutAMainTubThereIsNoNodeId) {
  NodeConfig config = config_from_string(dir.path(), "client.port", "");
  // Built directly instead of through make_node(), which would supply a main tub and providers.
  auto node = std::make_shared<TestNode>(loop, std::move(config), nullptr, nullptr, nullptr);
  EXPECT_EQ(node->tub(), nullptr);
  EXPECT_FALSE(node->nodeid());
  EXPECT_FALSE(node->short_nodeid());
  EXPECT_FALSE(node->_is_tub_listening());
  EXPECT_FALSE(exists(dir / "my_nodeid"));
  EXPECT_EQ(node->services().size(), 1u);  // the log tub
}

// With force_rpc the main tub still listens but has no protocol switch, unlike the default node in
// StartsAndStopsWithItsFiles.
TEST_F(NodeTest, ForceRpcMakesAPlainTub) {
  write_loopback_config("[storage]\nforce_rpc = true\n");
  auto node = make_node();
  EXPECT_TRUE(node->_is_tub_listening());
  EXPECT_EQ(protocol_switch_of(*node->tub()), nullptr);
}

TEST_F(NodeTest, AStaleLogPortFileIsReplaced) {
  write_loopback_config();
  // make_node() has not created the directory yet, so the stale file needs it made here.
  util::make_dirs(dir / "private");
  util::write(dir / "private/logport.furl", "pb://stale@localhost:1/old\n", "wt");
  auto node = make_node();
  // The old furl goes at construction, so between then and the start nobody can read an address
  // left by an earlier run.
  EXPECT_FALSE(exists(dir / "private/logport.furl"));
  node->start_service();
  EXPECT_EQ(read_text(dir / "private/logport.furl"), node->logport_furl() + "\n");
  stop(*node);
}

TEST_F(NodeTest, LogToolFollowsTheLogPort) {
  write_loopback_config();
  auto node = make_node();
  node->start_service();

  auto tool_tub = rpc::Tub::create(loop, std::nullopt);
  std::vector<std::string> lines;
  // The callback gets one event at a time and stops the tool's own tub once the live message shows
  // up. That stop completes `tail`, which the test waits for below.
  Deferred<void> tail =
      rpc::tail_log(*tool_tub, rpc::logport_furl_of(dir.path()), true, [&](const Value& event) {
        lines.push_back(rpc::format_event(event));
        if (lines.back().find("live one") != std::string::npos) {
          tool_tub->stop();  // ends the tail
        }
      });
  // The catch-up holds the node's earlier messages.
  for (int i = 0; i < 2000 && lines.empty(); ++i)
    loop.io().run_one_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(lines.empty());
  // %(n)s is filled from the named argument, so the line reads "a live one 7", followed by the
  // umid.
  node->log("a live one %(n)s", {{"n", 7}}, {.umid = "Tq2lVe"});
  loop.run_until(tail, 20);
  bool constructed = false;
  for (const auto& line : lines) {
    constructed =
        constructed || line.find("[merva.node] Node constructed. merva-nusk/") != std::string::npos;
  }
  EXPECT_TRUE(constructed);
  EXPECT_NE(lines.back().find("OPERATIONAL [merva.node] a live one 7 (umid Tq2lVe)"),
            std::string::npos)
      << lines.back();
  stop(*node);
}

// The first message at WEIRD opens an incident, which stays open for INCIDENT_TRAILING_SECONDS to
// collect what follows. No report is listed before the test clock has passed that time, and the
// report also holds messages logged before the trigger.
TEST_F(NodeTest, AWeirdMessageWritesAnIncidentReport) {
  write_loopback_config();
  auto node = make_node();
  node->start_service();
  node->log("before the trouble", {}, {.umid = "Tb4fRe"});
  node->log("trouble", {}, {.level = util::LogLevel::WEIRD, .umid = "Tt5rBl"});
  node->log("more trouble", {}, {.level = util::LogLevel::BAD, .umid = "Tm6rTb"});
  node->log("after the trouble", {}, {.umid = "Ta7fTr"});
  EXPECT_TRUE(rpc::list_incidents(dir / "logs/incidents").empty());
  loop.advance(rpc::INCIDENT_TRAILING_SECONDS);

  std::vector<std::string> reports = rpc::list_incidents(dir / "logs/incidents");
  ASSERT_EQ(reports.size(), 1u);  // the second trigger joined the first report
  std::ostringstream dumped;
  rpc::dump_incident(dir / "logs/incidents/" + reports[0], dumped);
  std::string text = dumped.str();
  EXPECT_EQ(text.rfind("incident triggered by: ", 0), 0u);
  EXPECT_NE(text.find("WEIRD [merva.node] trouble"), std::string::npos);
  for (std::string part : {"before the trouble", "more trouble", "after the trouble"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  stop(*node);
}

// A log gatherer: records each logport offer and subscribes to the publisher.
class Gatherer final : public rpc::Referenceable {
 public:
  Gatherer() : Referenceable(&rpc::RILogGatherer()) {
    // The offer carries two items: the node's tub id as text, and the publisher, which
    // args.remote() turns into a reference that can be called. The handler captures `this`, so the
    // gatherer must live as long as it can be called.
    serve("logport", [this](rpc::Payload& args) {
      nodeids.push_back(args.value.items()[0].as_text());
      publisher = args.remote(args.value.items()[1]);
      return succeed(rpc::Payload());
    });
  }
  std::vector<std::string> nodeids;
  std::shared_ptr<rpc::RemoteReference> publisher;
};

TEST_F(NodeTest, TheLogGathererIsOfferedThePublisher) {
  util::EventLoop& l = loop;
  auto gatherer_tub = rpc::Tub::create(l, std::nullopt);
  // Port 0 lets the system choose. The number is known only after listening, and the location must
  // be set from it before the furl is made for the node.
  std::uint16_t port = gatherer_tub->listen_on("tcp:0:interface=127.0.0.1");
  gatherer_tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
  auto gatherer = std::make_shared<Gatherer>();
  std::string furl = gatherer_tub->register_reference(gatherer);

  // The line has no section header, so it falls under [node].
  write_loopback_config("log_gatherer.furl = " + furl + "\n");
  auto node = make_node();
  EXPECT_EQ(node->log_gatherer(), nullptr);  // connects once running
  node->start_service();
  ASSERT_NE(node->log_gatherer(), nullptr);
  // The offer arrives over a real connection, so the loop is turned until it does, within the same
  // bound of about 10 seconds.
  for (int i = 0; i < 2000 && gatherer->nodeids.empty(); ++i) {
    loop.io().run_one_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(gatherer->nodeids, std::vector<std::string>{node->tub()->tub_id()});
  // Calling back through the offered reference proves that it is a working publisher and not
  // merely a value that arrived.
  Deferred<Value> versions = gatherer->publisher->call_remote("get_versions", {});
  loop.run_until(versions, 20);
  EXPECT_EQ(versions.value().at("merva-nusk").as_text(), "1.20.0");
  stop(*node);
  EXPECT_EQ(node->log_gatherer(), nullptr);
}

}  // namespace
}  // namespace merva
