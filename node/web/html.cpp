// XHTML from described nodes; see html.hpp.
#include "node/web/html.hpp"

#include <pugixml.hpp>

namespace merva::web {
namespace html {

// The name must not be empty: append takes a node without a name for a text and would drop its
// attributes and children.
Node element(std::string name, std::vector<std::pair<std::string, std::string>> attributes,
             std::vector<Node> children) {
  return Node{std::move(name), std::move(attributes), std::move(children), {}};
}

// Takes the raw text. Escaping happens once, in escape_into, so a value escaped beforehand would
// show its entities: "&amp;" would be written as "&amp;amp;".
Node text(std::string_view value) { return Node{{}, {}, {}, std::string(value)}; }

Node hidden(std::string name, std::string value) {
  return element("input",
                 {{"type", "hidden"}, {"name", std::move(name)}, {"value", std::move(value)}});
}

// Copies the description into the pugixml tree, depth first and in order. Values pass as C
// strings, so a text ends at its first NUL.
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

namespace {

// The elements HTML knows to have no content: written "<br/>", the rest
// always with an end tag, since HTML reads "<div/>" as an open <div>.
bool is_void_element(std::string_view name) {
  static constexpr std::string_view VOID[] = {"area",  "base",   "br",    "col",  "embed",
                                              "hr",    "img",    "input", "link", "meta",
                                              "param", "source", "track", "wbr"};
  for (std::string_view v : VOID) {
    if (v == name) return true;
  }
  return false;
}

// Attribute values are written between double quotes, so a quote is escaped there and left alone
// in text: a"b< becomes a&quot;b&lt; in an attribute and a"b&lt; in text. Apostrophes need no
// escape in either place.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

// Element and attribute names are written as they stand, unlike values, so they must already be
// valid names.
void serialize_into(std::string& out, pugi::xml_node node) {
  switch (node.type()) {
    case pugi::node_document:
      for (pugi::xml_node child : node.children()) serialize_into(out, child);
      break;
    case pugi::node_element: {
      std::string_view name = node.name();
      out += '<';
      out += name;
      for (pugi::xml_attribute attribute : node.attributes()) {
        out += ' ';
        out += attribute.name();
        out += "=\"";
        escape_into(out, attribute.value(), true);
        out += '"';
      }
      // A void element that was given children after all is written with an end tag, so that its
      // content is not lost.
      if (is_void_element(name) && !node.first_child()) {
        out += "/>";
        break;
      }
      out += '>';
      for (pugi::xml_node child : node.children()) serialize_into(out, child);
      out += "</";
      out += name;
      out += '>';
      break;
    }
    case pugi::node_pcdata:
    case pugi::node_cdata:
      escape_into(out, node.value(), false);
      break;
    default:
      break;  // comments, declarations, processing instructions
  }
}

}  // namespace

// Takes a whole document or a single element. A doctype node in the tree falls to the default case
// of serialize_into, so the one written here is not doubled.
std::string serialize(pugi::xml_node node) {
  std::string out = "<!DOCTYPE html>\n";
  serialize_into(out, node);
  out += "\n";
  return out;
}

std::string document(std::string_view title, const std::vector<Node>& body) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("html");
  // The string copy supplies the terminating NUL that set_value needs and a string_view does not
  // promise.
  root.append_attribute("xmlns").set_value(std::string(XHTML_NS).c_str());
  pugi::xml_node head = root.append_child("head");
  // The charset comes first so that a parser knows the encoding before it reads the title.
  append(head, element("meta", {{"charset", "utf-8"}}));
  append(head, element("title", {}, {text(title)}));
  pugi::xml_node body_node = root.append_child("body");
  for (const Node& node : body) append(body_node, node);
  return serialize(doc);
}

}  // namespace html

Response html_response(unsigned status, std::string_view title, std::vector<html::Node> body) {
  return text_response(status, "text/html; charset=utf-8", html::document(title, body));
}

}  // namespace merva::web
