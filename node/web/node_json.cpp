// Node descriptions of the web API; see node_json.hpp.
#include "node/web/node_json.hpp"

#include "node/core/interfaces.hpp"
#include "node/core/unknown.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::web {

namespace {

// Turns nodes into the [tag, properties] values of the JSON API. The file, unknown and directory
// builders each fill a ValueMap and wrap it with its tag; directory_json calls child_json for each
// entry and goes no deeper, and json_document turns a finished value into text. The order of the
// inserts is part of the output, so moving one changes the document. A cap the node lacks is left
// out instead of being written as null.
Value cap_text(const Bytes& cap) { return Value(to_text(cap)); }

void insert_verify_uri(ValueMap& props, const IFilesystemNode& node) {
  if (auto verify = node.get_verify_cap())
    props.insert("verify_uri", cap_text(verify->to_string()));
}

}  // namespace

std::string node_tag(const IFilesystemNode& node) {
  // The file test comes first, so a node offering both interfaces would be tagged "filenode".
  if (dynamic_cast<const IFileNode*>(&node)) return "filenode";
  if (dynamic_cast<const IDirectoryNode*>(&node)) return "dirnode";
  return "unknown";
}

ValueMap get_filenode_metadata(const IFileNode& filenode) {
  ValueMap props;
  props.insert("mutable", Value(filenode.is_mutable()));
  if (const auto* mutable_node = dynamic_cast<const IMutableFileNode*>(&filenode)) {
    // The version is available only through the mutable-file interface, hence the cast. Every
    // version other than MDMF_VERSION is reported as "SDMF".
    props.insert("format", Value(mutable_node->get_version() == MDMF_VERSION ? "MDMF" : "SDMF"));
  } else if (!filenode.is_mutable()) {
    props.insert("format", Value("CHK"));
  }
  // A prohibited mutable file has no version to tell, so no format.
  if (auto size = filenode.get_size()) {
    // The test is for a known size, so an empty file still gets "size": 0.
    props.insert("size", Value(static_cast<std::int64_t>(*size)));
  }
  return props;
}

std::string json_document(const Value& value) {
  return util::jsonbytes::dumps(value, {.indent = 1}) + "\n";
}

Value file_json(const IFileNode& node, const std::optional<ValueMap>& edge_metadata) {
  ValueMap props = get_filenode_metadata(node);
  if (auto ro = node.get_readonly_uri()) props.insert("ro_uri", cap_text(*ro));
  if (auto rw = node.get_write_uri()) props.insert("rw_uri", cap_text(*rw));
  insert_verify_uri(props, node);
  // Absent metadata omits the key, while an empty map is still written.
  if (edge_metadata) props.insert("metadata", Value(*edge_metadata));
  return Value::list({Value("filenode"), Value(std::move(props))});
}

Value unknown_json(const IFilesystemNode& node, const std::optional<ValueMap>& edge_metadata,
                   bool is_parent_known_immutable) {
  ValueMap props;
  auto ro = node.get_readonly_uri();
  auto rw = node.get_write_uri();
  if (ro) props.insert("ro_uri", cap_text(*ro));
  if (rw) props.insert("rw_uri", cap_text(*rw));
  const auto* unknown = dynamic_cast<const UnknownNode*>(&node);
  // A write cap settles the question first. Otherwise an immutable parent or an alleged-immutable
  // node gives false. A node with only a read cap and neither hint gets no "mutable" key, because
  // its state is not known.
  if (rw) {
    props.insert("mutable", Value(true));
  } else if (is_parent_known_immutable || (unknown && unknown->is_alleged_immutable())) {
    props.insert("mutable", Value(false));
  }
  if (edge_metadata) props.insert("metadata", Value(*edge_metadata));
  return Value::list({Value("unknown"), Value(std::move(props))});
}

Value child_json(const IFilesystemNode& child, const ValueMap& metadata, bool parent_writeable) {
  std::string tag = node_tag(child);
  ValueMap props;
  if (tag == "filenode") {
    // This reference cast cannot throw, since node_tag returned "filenode" only after the same
    // cast succeeded.
    props = get_filenode_metadata(dynamic_cast<const IFileNode&>(child));
  } else if (tag == "dirnode") {
    props.insert("mutable", Value(child.is_mutable()));
  }
  props.insert("metadata", Value(metadata));
  // A writeable file listed through a read-only directory still shows "mutable": true and its read
  // cap, but no "rw_uri".
  if (parent_writeable) {
    if (auto rw = child.get_write_uri()) props.insert("rw_uri", cap_text(*rw));
  }
  if (auto ro = child.get_readonly_uri()) props.insert("ro_uri", cap_text(*ro));
  insert_verify_uri(props, child);
  return Value::list({Value(tag), Value(std::move(props))});
}

Value directory_json(const IDirectoryNode& node, const Children& children) {
  // Taken from the node as it was reached, and applied to all children alike.
  bool writeable = !node.is_readonly();
  ValueMap kids;
  for (const auto& [name, entry] : children) {
    kids.insert(Value(name), child_json(*entry.first, entry.second, writeable));
  }
  ValueMap props;
  props.insert("children", Value(std::move(kids)));
  if (auto ro = node.get_readonly_uri()) props.insert("ro_uri", cap_text(*ro));
  if (auto rw = node.get_write_uri()) props.insert("rw_uri", cap_text(*rw));
  insert_verify_uri(props, node);
  props.insert("mutable", Value(node.is_mutable()));
  return Value::list({Value("dirnode"), Value(std::move(props))});
}

}  // namespace merva::web
