// Root, URI handler, file handler, incident reports and plug-in pages;
// see root.hpp.
#include "node/web/root.hpp"

#include "node/client/server_object.hpp"
#include "node/node/client.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/log.hpp"
#include "node/web/convergent_upload.hpp"
#include "node/web/directory.hpp"
#include "node/web/filenode.hpp"
#include "node/web/private_area.hpp"
#include "node/web/static_files.hpp"
#include "node/web/statistics.hpp"
#include "node/web/status.hpp"
#include "node/web/storage_status.hpp"
#include "node/web/unlinked.hpp"
#include "node/web/welcome.hpp"

namespace merva::web {

namespace {

// Answers a redirect to the request target without its empty segments.
class EmptySegmentRedirect final : public Resource {
 public:
  // Being a leaf, it stops the walk at the first empty segment, whatever follows; `render` then
  // cleans the whole target at once, so several empty segments cost the client a single redirect.
  bool is_leaf() const override { return true; }
  Deferred<Response> render(Request& req) override {
    // The raw target is cut, not the decoded path, so percent-escapes reach the client unchanged,
    // and slashes after the "?" are left alone.
    std::size_t question = req.uri.find('?');
    std::string path = req.uri.substr(0, question);
    std::string cleaned;
    std::size_t pos = 0;
    // "/uri//abc/?t=json" has the path "/uri//abc/", which splits into "", "uri", "", "abc" and
    // "", giving "/uri/abc" and, with the query put back, "/uri/abc?t=json". The `<=` lets a
    // trailing slash end the loop normally: `substr` accepts a position equal to the size and
    // yields an empty segment.
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      std::string segment = path.substr(pos, slash - pos);
      if (!segment.empty()) cleaned += "/" + segment;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    // A path of slashes alone has no segment to keep, and a redirect needs a path.
    if (cleaned.empty()) cleaned = "/";
    if (question != std::string::npos) cleaned += req.uri.substr(question);
    return succeed(redirect_to(req, cleaned));
  }
};

}  // namespace

// The client is held by reference here and in the handlers mounted below, so it must outlive the
// whole tree.
Root::Root(node::_Client& client, std::function<double()> now_fn)
    : client_(client), now_fn_(std::move(now_fn)) {
  // Fixed children are found before `get_dynamic_child` is asked. Uploads depend on this too:
  // `observe_body` is asked only of what fixed children lead to, so a URIHandler made on demand
  // would never see a body arrive.
  put_child("uri", std::make_shared<URIHandler>(client));
  put_child("cap", std::make_shared<URIHandler>(client));
  put_child("file", std::make_shared<FileHandler>(client));
  put_child("named", std::make_shared<FileHandler>(client));
  put_child("report_incident", std::make_shared<IncidentReporter>());
  put_child("statistics", std::make_shared<Statistics>(client.stats_provider()));
  put_child("status", std::make_shared<Status>(client.get_history()));
  // The token is fetched when the private tree calls the lambda, not at mounting. Capturing the
  // reference parameter is valid after the constructor returns, because it refers to the client
  // itself.
  put_child("private", create_private_tree([&client] { return client.get_auth_token(); }));
  add_static_children(*this);
}

Deferred<std::shared_ptr<Resource>> Root::get_dynamic_child(const std::string& segment, Request&) {
  // An empty segment stays at the root. `shared_from_this` requires that a `shared_ptr` owns this
  // Root; otherwise it throws.
  if (segment.empty()) return succeed(shared_from_this());
  if (segment == "helper_status") {
    return succeed(std::shared_ptr<Resource>(std::make_shared<HelperStatus>(client_.helper())));
  }
  if (segment == "storage") {
    std::shared_ptr<storage::StorageServer> storage;
    // No service of that name (`out_of_range`) and a service of another type (failed cast) both
    // leave `storage` null, and the status page is built all the same.
    try {
      storage =
          std::dynamic_pointer_cast<storage::StorageServer>(client_.get_service_named("storage"));
    } catch (const std::out_of_range&) {
    }
    return succeed(std::shared_ptr<Resource>(
        std::make_shared<StorageStatus>(std::move(storage), client_.nickname())));
  }
  return succeed(std::shared_ptr<Resource>());
}

// Names are matched exactly; `nullopt` tells the caller that this resource does not have the
// format.
std::optional<Deferred<Response>> Root::render_format(const std::string& format, Request& req) {
  if (format == "HTML") return succeed(render_welcome_page(req, client_, now_fn_));
  if (format == "JSON") return succeed(render_JSON());
  return std::nullopt;
}

Response Root::render_JSON() {
  ValueMap introducers;
  Value::List statuses;
  for (const auto& status : client_.introducer_connection_statuses()) {
    // A connection without a summary still takes its place in the list, so there is one entry per
    // introducer.
    statuses.push_back(status.summary ? Value(*status.summary) : Value());
  }
  introducers.insert("statuses", Value::list(std::move(statuses)));
  Value::List servers;
  for (const auto& server : client_.storage_broker()->get_known_servers()) {
    ValueMap entry;
    entry.insert("nodeid", Value(server->get_serverid()));
    // Only a StorageServerObject can tell its connection status and space. Any other kind of
    // server is still listed with the same keys, their values left empty.
    auto* object = dynamic_cast<client::StorageServerObject*>(server.get());
    std::optional<util::ConnectionStatus> status;
    if (object) status = object->get_connection_status();
    entry.insert("connection_status",
                 status && status->summary ? Value(*status->summary) : Value());
    std::optional<std::uint64_t> space;
    if (object) space = object->get_available_space();
    entry.insert("available_space", space ? Value(static_cast<std::int64_t>(*space)) : Value());
    entry.insert("nickname", Value(server->get_nickname()));
    Value version;
    // The key is looked up as bytes, not text. With no version, one that is not a map, or one
    // without this key, `version` stays empty.
    if (auto v = server->get_version(); v && v->is_map()) {
      if (const Value* app = v->find(Value(to_bytes("application-version")))) version = *app;
    }
    entry.insert("version", version);
    entry.insert("last_received_data", status && status->last_received_time
                                           ? Value(*status->last_received_time)
                                           : Value());
    servers.push_back(Value(std::move(entry)));
  }
  ValueMap json;
  json.insert("introducers", Value(std::move(introducers)));
  json.insert("servers", Value::list(std::move(servers)));
  return text_response(200, "application/json; charset=utf-8",
                       util::jsonbytes::dumps(Value(std::move(json)), {.indent = 1}, true) + "\n");
}

// --- /uri ------------------------------------------------------------------------

Deferred<std::shared_ptr<Resource>> URIHandler::get_dynamic_child(const std::string& segment,
                                                                  Request&) {
  // "/uri/?uri=X" has an empty segment after "uri"; it is sent on to "/uri?uri=X", which `render`
  // answers.
  if (segment.empty()) {
    return succeed(std::shared_ptr<Resource>(std::make_shared<EmptySegmentRedirect>()));
  }
  NodePtr node = client_.create_node_from_uri(to_bytes(segment));
  return succeed(make_handler_for(std::move(node), client_));
}

// `rest` is empty for PUT /uri and has two segments for PUT /uri/<cap>/a.txt; both may be hashed
// on arrival. Null just leaves the body unobserved.
std::shared_ptr<BodyObserver> URIHandler::observe_body(
    const Request& req, std::span<const std::string> rest,
    std::optional<std::uint64_t> declared_length) {
  // "/uri/<cap>" alone writes the file the cap names, in place.
  if (req.method != "PUT" || !get_t(req).empty() || rest.size() == 1) return nullptr;
  try {
    if (get_format(req, "CHK") != "CHK") return nullptr;
  } catch (const WebError&) {
    return nullptr;  // rendering answers the bad format
  }
  // Below a directory the name may turn out to be a mutable file, changed
  // in place; then the pass is not used, at no cost but the hashing.
  return observe_convergent_key(client_, declared_length);
}

// Refusals are thrown from the call itself, before there is a Deferred, so a caller must handle
// both a throw and a failed Deferred.
Deferred<Response> URIHandler::render(Request& req) {
  const std::string usage = "/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir";
  if (req.method == "GET" || req.method == "HEAD") {
    const auto* uris = req.args.find("uri");
    if (!uris || uris->empty()) throw WebError("GET /uri requires uri=", 400);
    std::string cap = uris->front();
    // A string that parses to no known kind of cap is refused here, before the client is sent to a
    // URL made from it.
    if (std::dynamic_pointer_cast<const UnknownURI>(from_string(cap))) {
      throw WebError("Invalid capability", 400);
    }
    std::string target = req.path;
    if (!target.ends_with('/')) target += "/";
    target += url_quote(cap, "/");
    std::string query;
    // The remaining arguments travel along, repeated ones included: "uri=C&x=1&x=2" gives
    // "?x=1&x=2". `uri` is dropped because the cap is now in the path.
    for (const auto& [name, values] : req.args.items()) {
      if (name == "uri") continue;
      for (const auto& value : values) {
        query += (query.empty() ? "?" : "&") + url_quote_plus(name) + "=" + url_quote_plus(value);
      }
    }
    return succeed(redirect_to(req, target + query));
  }
  // Read only after GET and HEAD have returned: for them `t` is merely passed on through the
  // redirect.
  std::string t = get_t(req);
  if (req.method == "PUT") {
    if (t.empty()) {
      auto format = get_format(req, "CHK");
      // `get_mutable_type` is dereferenced unchecked, so only the two mutable formats may enter
      // this branch.
      if (format == "SDMF" || format == "MDMF") {
        return PUTUnlinkedSSK(req, client_, *get_mutable_type(format));
      }
      return PUTUnlinkedCHK(req, client_);
    }
    if (t == "mkdir") return PUTUnlinkedCreateDirectory(req, client_);
    throw WebError(usage, 400);
  }
  if (req.method == "POST") {
    if (t.empty() || t == "upload") {
      auto format = get_format(req, "CHK");
      if (format == "SDMF" || format == "MDMF") {
        return handle_when_done(req, POSTUnlinkedSSK(req, client_, *get_mutable_type(format)));
      }
      return POSTUnlinkedCHK(req, client_);
    }
    if (t == "mkdir") return POSTUnlinkedCreateDirectory(req, client_);
    if (t == "mkdir-with-children") return POSTUnlinkedCreateDirectoryWithChildren(req, client_);
    if (t == "mkdir-immutable") return POSTUnlinkedCreateImmutableDirectory(req, client_);
    throw WebError(usage, 400);
  }
  throw WebError(usage, 400);
}

// --- /file -----------------------------------------------------------------------

Deferred<std::shared_ptr<Resource>> FileHandler::get_dynamic_child(const std::string& segment,
                                                                   Request& req) {
  // Checked before the cap is parsed, so a wrong method is reported even when the cap is bad.
  if (req.method != "GET" && req.method != "HEAD") {
    throw WebError("/file can only be used with GET or HEAD", 400);
  }
  NodePtr node = client_.create_node_from_uri(to_bytes(segment));
  // The cast is null for a node that is not a file, such as a directory.
  auto file = std::dynamic_pointer_cast<IFileNode>(node);
  if (!file) throw WebError("'" + segment + "' is not a file-cap", 400);
  return succeed(std::shared_ptr<Resource>(
      std::make_shared<FileNodeDownloadHandler>(client_, std::move(file))));
}

// Reached only when the path ends at the handler itself; a further segment goes to
// `get_dynamic_child`.
Deferred<Response> FileHandler::render(Request&) {
  throw WebError("/file must be followed by a file-cap and a name", 404);
}

// --- /report_incident ----------------------------------------------------------------

Deferred<Response> IncidentReporter::render(Request& req) {
  if (req.method != "POST") throw WebError("/report_incident can only be used with POST", 400);
  // The "" default means `value()` has something to return when the form has no details.
  util::msg("User reports incident through web page: %(details)s",
            {{"details", get_arg(req, "details", "").value()}},
            {.level = util::LogLevel::WEIRD, .facility = "merva.webish", .umid = "LkD9Pw"});
  return succeed(
      text_response(200, "text/plain; charset=UTF-8",
                    "An incident report has been saved to logs/incidents/ in the node directory."));
}

// --- /storage-plugins ----------------------------------------------------------------

Deferred<std::shared_ptr<Resource>> StoragePlugins::get_dynamic_child(const std::string& segment,
                                                                      Request&) {
  // The local map must live until the end, as `it` points into it.
  auto resources = client_.get_client_storage_plugin_web_resources();
  auto it = resources.find(segment);
  if (it == resources.end() || !it->second) {
    // Not kept: every name a client makes up would stay in memory for ever.
    return succeed(std::shared_ptr<Resource>(std::make_shared<NoResource>()));
  }
  // Once put, the plug-in's resource is a fixed child: later requests for the name no longer come
  // here, and a different resource offered by the client under it would not be noticed.
  put_child(segment, it->second);
  return succeed(std::shared_ptr<Resource>(it->second));
}

}  // namespace merva::web
