// XHTML templates of the gateway's pages: a `*.xhtml` file of the package
// (loaded with pugixml) in which an element with the attribute
// `t:render="name"` is handed to the renderer of that name, and
// `<t:slot name="x"/>` marks a place a renderer fills with text.
// `<t:attr name="a">...</t:attr>` inside an element becomes its attribute
// `a` once the slots inside are filled. The prefix `t` is bound to
// TEMPLATE_NS in each template; the rendered page carries none of it.
//
// Every value reaches the page as a text node or an attribute value that
// pugixml escapes when it writes the document: markup cannot be injected
// through a value. A slot left unfilled or a renderer that does not exist
// is a fault of the page and fails the render. Loop-thread only.
#pragma once

#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/web/html.hpp"

namespace merva::web {

inline constexpr std::string_view TEMPLATE_NS = "http://merva.org/ns/template/1";

// A slot's value: text, or markup built from values.
using SlotValue = std::variant<std::string, std::vector<html::Node>>;
using Slots = std::map<std::string, SlotValue>;

class TemplateElement {
 public:
  using Renderer = std::function<void(pugi::xml_node tag)>;

  explicit TemplateElement(std::string template_name) : template_name_(std::move(template_name)) {}
  virtual ~TemplateElement() = default;

  void add_renderer(std::string name, Renderer renderer);
  // The whole XHTML document. Throws std::runtime_error for a template
  // that does not load or does not fit its renderers.
  std::string render() const;

 private:
  void process(pugi::xml_node node) const;
  std::string template_name_;
  std::map<std::string, Renderer> renderers_;
};

// The rendered page as a 200 text/html answer.
Response html_page(const TemplateElement& page);

// Fills every slot below `tag` (not below nested renderers) from `slots`.
void fill_slots(pugi::xml_node tag, const Slots& slots);
// Replaces the tag's children by `content`.
void fill(pugi::xml_node tag, const SlotValue& content);
// Puts `content` where the tag was, and removes the tag.
void replace_with(pugi::xml_node tag, const SlotValue& content);

// `SlotsSequenceElement(tag, seq)`: within `tag`, the child with
// t:render="header" stays, the one with "item" is repeated once per element
// of `seq` with its slots filled from it, the one with "empty" stays only
// when `seq` is empty.
void slots_sequence(pugi::xml_node tag, const std::vector<Slots>& seq);

}  // namespace merva::web
