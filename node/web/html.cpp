// XHTML from described nodes; see html.hpp.
#include "node/web/html.hpp"

#include <pugixml.hpp>
#include <sstream>

namespace merva::web {
namespace html {

Node element(std::string name, std::vector<std::pair<std::string, std::string>> attributes,
             std::vector<Node> children) {
  return Node{std::move(name), std::move(attributes), std::move(children), {}};
}

Node text(std::string_view value) { return Node{{}, {}, {}, std::string(value)}; }

void append(pugi::xml_node parent, const Node& node) {
  if (node.name.empty()) {
    parent.append_child(pugi::node_pcdata).set_value(node.text.c_str());
    return;
  }
  pugi::xml_node child = parent.append_child(node.name.c_str());
  for (const auto& [name, value] : node.attributes) {
    child.append_attribute(name.c_str()).set_value(value.c_str());
  }
  for (const Node& grandchild : node.children) append(child, grandchild);
}

std::string document(std::string_view title, const std::vector<Node>& body) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("html");
  root.append_attribute("xmlns").set_value(std::string(XHTML_NS).c_str());
  pugi::xml_node head = root.append_child("head");
  append(head, element("meta", {{"charset", "utf-8"}}));
  append(head, element("title", {}, {text(title)}));
  pugi::xml_node body_node = root.append_child("body");
  for (const Node& node : body) append(body_node, node);
  std::ostringstream out;
  out << "<!DOCTYPE html>\n";
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace html

Response html_response(unsigned status, std::string_view title, std::vector<html::Node> body) {
  return text_response(status, "text/html; charset=utf-8", html::document(title, body));
}

}  // namespace merva::web
