// The resource tree and the one router; see resource.hpp.
#include "node/web/resource.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <typeinfo>

#include "node/util/eventlogutil.hpp"
#include "node/web/common.hpp"

namespace merva::web {

void Response::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

Deferred<void> BodyWriter::write_pieces(std::vector<BodyPiece> pieces) {
  for (const BodyPiece& piece : pieces)
    co_await write(Bytes(piece.bytes.begin(), piece.bytes.end()));
}

Response text_response(unsigned status, std::string content_type, std::string body) {
  Response response;
  response.status = status;
  response.set_header("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Deferred<std::shared_ptr<Resource>> Resource::get_child_with_default(const std::string& segment,
                                                                     Request& req) {
  if (auto child = fixed_child(segment)) return succeed(std::move(child));
  return get_dynamic_child(segment, req);
}

Deferred<std::shared_ptr<Resource>> Resource::get_dynamic_child(const std::string&, Request&) {
  return succeed(std::shared_ptr<Resource>());
}

void Resource::put_child(std::string segment, std::shared_ptr<Resource> child) {
  children_[std::move(segment)] = std::move(child);
}

std::shared_ptr<Resource> Resource::fixed_child(const std::string& segment) const {
  auto it = children_.find(segment);
  return it == children_.end() ? nullptr : it->second;
}

std::shared_ptr<BodyObserver> Resource::observe_body(const Request&, std::span<const std::string>,
                                                     std::optional<std::uint64_t>) {
  return nullptr;
}

Response no_resource_page() {
  return error_page(404, "No Such Resource", "Sorry. No luck finding that resource.");
}

namespace {

// The qualified name of an object's class, for the structured log.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

// The fields every web action carries; the target as the access log shows
// it, so no cap reaches the event log.
util::LogFields action_fields(const Request& req, const Resource& handler) {
  util::LogFields fields;
  util::set_field(fields, "uri", censored_target(req.uri));
  util::set_field(fields, "method", req.method);
  util::set_field(fields, "handler", type_name(typeid(handler)));
  return fields;
}

// What kind of answer a render gave, for its log message.
std::string answer_kind(const Response& response) {
  if (response.websocket) return "websocket";
  if (response.stream) return "stream";
  if (response.status >= 300 && response.status < 400) return "redirect";
  return response.body.empty() ? "none" : "bytes";
}

// Any failure becomes an answer here, also from resources that do not map
// their own failures.
Deferred<Response> render_guarded(std::shared_ptr<Resource> resource, Request& req) {
  try {
    co_return co_await resource->render(req);
  } catch (...) {
    co_return render_failure(req, std::current_exception());
  }
}

}  // namespace

FixedStep walk_fixed_children(std::shared_ptr<Resource> root, const Request& req) {
  std::shared_ptr<Resource> resource = std::move(root);
  std::span<const std::string> rest(req.postpath);
  while (!rest.empty() && !resource->is_leaf()) {
    std::shared_ptr<Resource> child = resource->fixed_child(rest.front());
    if (!child) break;
    resource = std::move(child);
    rest = rest.subspan(1);
  }
  return {std::move(resource), rest};
}

Deferred<Response> traverse(std::shared_ptr<Resource> root, Request& req) {
  // The actions' fields (a censored target, demangled type names) are made
  // only for a structured log that has a destination to write them to.
  const bool logging = util::event_log().enabled();
  std::shared_ptr<Resource> resource = std::move(root);
  while (!req.postpath.empty() && !resource->is_leaf()) {
    std::string segment = req.postpath.front();
    util::LogFields fields;
    if (logging) {
      fields = action_fields(req, *resource);
      util::set_field(fields, "name", segment);
    }
    util::Action action = util::start_action("kestrovia:web:common-getChild", std::move(fields));
    util::AsyncActionContext context(action);
    std::shared_ptr<Resource> child;
    try {
      child = co_await context.wait(resource->get_child_with_default(segment, req));
    } catch (...) {
      action.fail(std::current_exception());
      co_return path_step_failure(std::current_exception());
    }
    if (!child) co_return no_resource_page();
    const Resource& reached = *child;
    action.log_message("kestrovia:web:common-getChild:result",
                       logging
                           ? util::LogFields{util::LogField{"result", type_name(typeid(reached))}}
                           : util::LogFields{});
    action.finish();
    req.postpath.erase(req.postpath.begin());
    req.prepath.push_back(std::move(segment));
    resource = std::move(child);
  }
  util::Action action = util::start_action(
      "kestrovia:web:common-render", logging ? action_fields(req, *resource) : util::LogFields{});
  util::AsyncActionContext context(action);
  Response response = co_await context.wait(render_guarded(std::move(resource), req));
  action.log_message("kestrovia:web:common-render:" +
                     (response.status >= 400 ? std::string("failure") : answer_kind(response)));
  action.finish();
  co_return response;
}

}  // namespace merva::web
