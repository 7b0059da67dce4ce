// Children from a JSON body; see children_json.hpp.
#include "node/web/children_json.hpp"

#include <stdexcept>

#include "node/util/jsonbytes.hpp"
#include "node/web/common.hpp"

namespace merva::web {

namespace {

// Bodies above this are refused before they are read into memory.
constexpr std::uint64_t MAX_CHILDREN_BODY = 64 << 20;

// A missing property and a JSON null both give nullopt, but an empty string comes back as an empty
// cap.
std::optional<Bytes> cap_property(const ValueMap& props, const char* key) {
  const Value* value = props.find(Value(key));
  if (!value || value->is_none()) return std::nullopt;
  return to_bytes(value->as_text());
}

}  // namespace

std::map<std::string, ChildCaps> children_caps_from_body(const Request& req) {
  std::map<std::string, ChildCaps> entries;
  if (req.body->size() == 0) return entries;
  // 64 << 20 is 67108864 bytes: a body of exactly that size is read, one byte more gets 413.
  if (req.body->size() > MAX_CHILDREN_BODY) {
    throw WebError(
        "the children's JSON may be at most " + std::to_string(MAX_CHILDREN_BODY) + " bytes long",
        413);
  }
  std::string body = req.body->read_all(MAX_CHILDREN_BODY);
  Value json = util::jsonbytes::loads(body);
  for (const auto& [name, child] : json.as_map()) {
    const std::string& childname = name.as_text();
    check_new_child_name(childname);
    // Element 0, the type, is skipped: in {"a": ["filenode", {"ro_uri": "..."}]} only the object
    // is used.
    const Value& props = child.items().at(1);
    ChildCaps caps;
    caps.writecap = cap_property(props.as_map(), "rw_uri");
    caps.readcap = cap_property(props.as_map(), "ro_uri");
    // Absent or null metadata stays unset, so callers can tell it from an empty object;
    // convert_children_json treats both alike.
    if (const Value* metadata = props.find(Value("metadata")); metadata && !metadata->is_none()) {
      caps.metadata = metadata->as_map();
    }
    entries[childname] = std::move(caps);
  }
  return entries;
}

Children convert_children_json(INodeMaker& nodemaker, const Request& req) {
  Children children;
  // An exception for one child abandons the whole set, so the caller gets all children or none.
  for (auto& [name, caps] : children_caps_from_body(req)) {
    NodePtr node = nodemaker.create_from_cap(caps.writecap, caps.readcap, false, name);
    children[name] = ChildEntry{std::move(node), caps.metadata.value_or(ValueMap{})};
  }
  return children;
}

}  // namespace merva::web
