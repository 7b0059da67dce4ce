// The resource tree and the one router; see resource.hpp.
#include "node/web/resource.hpp"

#include <algorithm>
#include <cctype>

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
  std::shared_ptr<Resource> resource = std::move(root);
  while (!req.postpath.empty() && !resource->is_leaf()) {
    std::string segment = req.postpath.front();
    std::shared_ptr<Resource> child;
    try {
      child = co_await resource->get_child_with_default(segment, req);
    } catch (...) {
      co_return path_step_failure(std::current_exception());
    }
    if (!child) co_return no_resource_page();
    req.postpath.erase(req.postpath.begin());
    req.prepath.push_back(std::move(segment));
    resource = std::move(child);
  }
  co_return co_await render_guarded(std::move(resource), req);
}

}  // namespace merva::web
