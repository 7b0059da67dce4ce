// The log tool; see logtool.hpp.
#include "node/rpc/logtool.hpp"

#include <ostream>

#include "node/rpc/incident.hpp"
#include "node/rpc/log_publisher.hpp"
#include "node/util/fileutil.hpp"

namespace merva::rpc {

namespace {

// Receives the publisher's events for one tail.
class TailObserver final : public Referenceable {
 public:
  explicit TailObserver(std::function<void(const Value&)> on_event)
      : Referenceable(&RILogObserver()), on_event_(std::move(on_event)) {
    serve("msg", [this](Payload& args) {
      on_event_(args.value.items()[0]);
      return succeed(Payload());
    });
    serve("done", [this](Payload&) {
      finish();
      return succeed(Payload());
    });
  }
  // Both the publisher's "done" and the disconnect watcher of tail_log end here, so the second to
  // arrive must not fire the Deferred again.
  void finish() {
    if (!finished.called()) finished.callback();
  }
  Deferred<void> finished;

 private:
  std::function<void(const Value&)> on_event_;
};

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::string logport_furl_of(const std::string& target) {
  if (target.starts_with("pb://")) return target;
  std::string path = target;
  if (util::get_pathinfo(path).isdir) path += "/private/logport.furl";
  std::string furl;
  try {
    furl = first_line(to_text(util::read(path)));
  } catch (const std::exception& e) {
    throw std::invalid_argument("no log port FURL in " + target + ": " + e.what());
  }
  // An empty file ends up here too, since an empty line lacks the prefix.
  if (!furl.starts_with("pb://")) {
    throw std::invalid_argument("no log port FURL in " + path);
  }
  return furl;
}

Deferred<void> tail_log(Tub& tub, const std::string& furl, bool catch_up,
                        std::function<void(const Value& event)> on_event) {
  RILogPublisher();  // registered, so the publisher's answers are checked
  auto publisher = co_await tub.get_reference(furl);
  auto observer = std::make_shared<TailObserver>(std::move(on_event));
  // Set before subscribing, so that a connection lost at any later point ends the wait below. If
  // it is lost already, notifyOnDisconnect queues the callback itself. The callback shares
  // ownership of the observer.
  publisher->notifyOnDisconnect([observer] { observer->finish(); });
  Payload args;
  args.value = Value::list({args.add(observer), Value(catch_up)});
  // Held until the wait ends: destroying the last owner of a RemoteReference releases its id on
  // the connection, so a subscription handle in this answer must not go early.
  Payload subscription = co_await publisher->call("subscribe_to_all", std::move(args));
  co_await observer->finished;
}

void dump_incident(const std::string& path, std::ostream& out) {
  Incident incident = read_incident(path);
  out << "incident triggered by: " << format_event(incident.trigger) << "\n";
  for (const Value& event : incident.events) out << format_event(event) << "\n";
}

int logtool_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string usage =
      "Usage: logtool tail [--catch-up] (NODEDIR | FURLFILE | FURL)\n"
      "       logtool dump INCIDENTFILE\n"
      "       logtool incidents NODEDIR\n";
  if (args.empty()) {
    err << usage;
    return 2;
  }
  try {
    const std::string& command = args[0];
    if (command == "--help" || command == "-h") {
      out << usage;
      return 0;
    }
    if (command == "dump" && args.size() == 2) {
      dump_incident(args[1], out);
      return 0;
    }
    if (command == "incidents" && args.size() == 2) {
      for (const std::string& name : list_incidents(args[1] + "/logs/incidents")) {
        out << name << "\n";
      }
      return 0;
    }
    // Three arguments are accepted only with the flag in the middle, so args.size() == 3 below
    // means catch-up.
    if (command == "tail" && (args.size() == 2 || (args.size() == 3 && args[1] == "--catch-up"))) {
      std::string furl = logport_furl_of(args.back());
      // Declared in this order so that destruction runs backwards: the Deferred, then the tub,
      // then the loop the tub was made with.
      util::EventLoop loop;
      auto tub = Tub::create(loop, std::nullopt);
      Deferred<void> done = tail_log(*tub, furl, args.size() == 3, [&out](const Value& event) {
        // endl flushes, so each event shows at once even when the output is a pipe.
        out << format_event(event) << std::endl;
      });
      // Until the node goes away (or the user interrupts).
      loop.run_until(done, 365.0 * 24 * 3600);
      // Called for its exception: a failed tail goes to the catch below and exits with 1.
      done.value();
      return 0;
    }
    err << usage;
    return 2;
  } catch (const std::exception& e) {
    err << "logtool: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace merva::rpc
