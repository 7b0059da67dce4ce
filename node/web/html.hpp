// Small XHTML built from values: elements, attributes and text are
// described, then serialised (`serialize`), which escapes every text and
// attribute by construction. Error pages, redirects and the renderers of the
// templates build their markup with these. Loop-thread only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/web/resource.hpp"

namespace pugi {
class xml_node;
}

namespace merva::web {
namespace html {

struct Node {
  // An element when `name` is set, else a text.
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Node> children;
  std::string text;
};

Node element(std::string name, std::vector<std::pair<std::string, std::string>> attributes = {},
             std::vector<Node> children = {});
Node text(std::string_view text);
// <input type="hidden" name=... value=...>, a form's fixed field.
Node hidden(std::string name, std::string value);
// Appends `node` under `parent`.
void append(pugi::xml_node parent, const Node& node);

inline constexpr std::string_view XHTML_NS = "http://www.w3.org/1999/xhtml";

// A document as HTML and XML parsers both read it: "<!DOCTYPE html>", then
// the markup with an end tag for every element but HTML's void ones
// ("<br/>"), texts and attribute values escaped.
std::string serialize(pugi::xml_node node);

// A whole XHTML document with this title and body.
std::string document(std::string_view title, const std::vector<Node>& body);

}  // namespace html

// "text/html; charset=utf-8" with a document of this title and body.
Response html_response(unsigned status, std::string_view title, std::vector<html::Node> body);

}  // namespace merva::web
