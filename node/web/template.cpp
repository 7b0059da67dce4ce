// Template loading and rendering; see template.hpp.
#include "node/web/template.hpp"

#include <sstream>
#include <stdexcept>

#include "node/web/resources.hpp"

namespace merva::web {

namespace {

// Names the renderer for an element, or its role inside `slots_sequence`. It also marks a
// boundary: filling slots and applying attributes from outside do not enter a nested element that
// still carries it.
constexpr const char* RENDER_ATTR = "t:render";

// Inserts before `before`, or at the end when that is a null node. Moving each new node in front
// of the same anchor keeps their order: A and B end up as A, B, anchor. This relies on
// `html::append` adding one child per node.
void append_content(pugi::xml_node parent, pugi::xml_node before, const SlotValue& content) {
  auto insert_text = [&](const std::string& text) {
    pugi::xml_node node = before ? parent.insert_child_before(pugi::node_pcdata, before)
                                 : parent.append_child(pugi::node_pcdata);
    node.set_value(text.c_str());
  };
  if (const auto* text = std::get_if<std::string>(&content)) {
    insert_text(*text);
    return;
  }
  for (const html::Node& node : std::get<std::vector<html::Node>>(content)) {
    if (!before) {
      html::append(parent, node);
      continue;
    }
    // Build at the end, then move into place.
    html::append(parent, node);
    parent.insert_move_before(parent.last_child(), before);
  }
}

// t:attr children become attributes of their parent.
void apply_attrs(pugi::xml_node tag) {
  for (pugi::xml_node child = tag.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    if (std::string_view(child.name()) == "t:attr") {
      std::string value;
      for (pugi::xml_node part = child.first_child(); part; part = part.next_sibling()) {
        // A slot still unfilled inside the t:attr is an element, so it ends here too.
        if (part.type() != pugi::node_pcdata) {
          throw std::runtime_error("t:attr may hold only text once its slots are filled");
        }
        value += part.value();
      }
      // Removing the old attribute first lets the t:attr override a value written on the tag,
      // without leaving a duplicate.
      tag.remove_attribute(child.attribute("name").value());
      tag.append_attribute(child.attribute("name").value()).set_value(value.c_str());
      tag.remove_child(child);
    } else if (child.type() == pugi::node_element && !child.attribute(RENDER_ATTR)) {
      apply_attrs(child);
    }
    child = next;
  }
}

// Slots with no entry stay for the final check. Inserted content is not searched for further
// slots, because the next sibling was taken beforehand, and anything inside a filled slot element
// is dropped with it.
void fill_slots_below(pugi::xml_node tag, const Slots& slots) {
  for (pugi::xml_node child = tag.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_element) {
      if (std::string_view(child.name()) == "t:slot") {
        std::string name = child.attribute("name").value();
        auto it = slots.find(name);
        if (it != slots.end()) {
          append_content(tag, child, it->second);
          tag.remove_child(child);
        }
      } else if (!child.attribute(RENDER_ATTR)) {
        fill_slots_below(child, slots);
      }
    }
    child = next;
  }
}

// Runs on the finished document, when any element still prefixed "t:" means a template and its
// renderers disagree. It throws, so no partly filled page is returned.
void check_filled(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (name == "t:slot") {
      throw std::runtime_error(std::string("unfilled slot ") + child.attribute("name").value());
    }
    if (name.starts_with("t:"))
      throw std::runtime_error("unknown template element " + std::string(name));
    check_filled(child);
  }
}

}  // namespace

Response html_page(const TemplateElement& page) {
  return text_response(200, "text/html; charset=utf-8", page.render());
}

// Slots come first because a t:attr may take its text from a slot, and `apply_attrs` accepts
// nothing but text.
void fill_slots(pugi::xml_node tag, const Slots& slots) {
  fill_slots_below(tag, slots);
  apply_attrs(tag);
}

void fill(pugi::xml_node tag, const SlotValue& content) {
  while (tag.first_child()) tag.remove_child(tag.first_child());
  append_content(tag, pugi::xml_node(), content);
}

// The tag is the insertion anchor, so it can be removed only after the content is in place. The
// caller's handle to it is dead afterwards.
void replace_with(pugi::xml_node tag, const SlotValue& content) {
  pugi::xml_node parent = tag.parent();
  append_content(parent, tag, content);
  parent.remove_child(tag);
}

// Only direct children are given roles. An "item" child is a pattern: two entries leave two filled
// copies in order and no pattern, and none leave nothing. Role attributes come off what stays,
// since `process` would otherwise look for renderers of those names. Other names are left for it.
void slots_sequence(pugi::xml_node tag, const std::vector<Slots>& seq) {
  for (pugi::xml_node child = tag.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    std::string role = child.attribute(RENDER_ATTR).value();
    if (role == "header") {
      child.remove_attribute(RENDER_ATTR);
    } else if (role == "item") {
      child.remove_attribute(RENDER_ATTR);
      for (const Slots& slots : seq) {
        pugi::xml_node copy = tag.insert_copy_before(child, child);
        fill_slots(copy, slots);
      }
      tag.remove_child(child);
    } else if (role == "empty") {
      if (seq.empty()) {
        child.remove_attribute(RENDER_ATTR);
      } else {
        tag.remove_child(child);
      }
    }
    child = next;
  }
}

void TemplateElement::add_renderer(std::string name, Renderer renderer) {
  renderers_[std::move(name)] = std::move(renderer);
}

// Outer renderers run before those nested in their tag, so content they discard is never rendered.
// An unregistered name throws, whereas a registered name the template does not use has no effect.
void TemplateElement::process(pugi::xml_node node) const {
  for (pugi::xml_node child = node.first_child(); child;) {
    pugi::xml_node next = child.next_sibling();
    if (child.type() == pugi::node_element) {
      if (pugi::xml_attribute render = child.attribute(RENDER_ATTR)) {
        std::string name = render.value();
        auto it = renderers_.find(name);
        if (it == renderers_.end()) {
          throw std::runtime_error(template_name_ + ": no renderer " + name);
        }
        child.remove_attribute(render);
        // The renderer may fill, replace or remove the tag; what it leaves
        // in place is walked in turn (nested renderers).
        pugi::xml_node prev = child.previous_sibling();
        it->second(child);
        // Finds what now stands between the old neighbours: the tag, its replacements or nothing.
        // Only the children of those nodes are searched for renderers, not a render attribute on
        // the nodes themselves.
        pugi::xml_node first = prev ? prev.next_sibling() : node.first_child();
        for (pugi::xml_node n = first; n && n != next; n = n.next_sibling()) {
          if (n.type() == pugi::node_element) process(n);
        }
      } else {
        process(child);
      }
    }
    child = next;
  }
}

// Parses the template anew on each call, so one rendering cannot alter the next. Renderers run
// first, then remaining t:attr elements are applied, then the check; an earlier check would reject
// elements still due to be handled.
std::string TemplateElement::render() const {
  pugi::xml_document doc;
  std::optional<std::string_view> source = package_file("templates/" + template_name_);
  if (!source) throw std::runtime_error("template " + template_name_ + ": no such template");
  pugi::xml_parse_result loaded =
      doc.load_buffer(source->data(), source->size(), pugi::parse_default | pugi::parse_ws_pcdata,
                      pugi::encoding_utf8);
  if (!loaded) throw std::runtime_error("template " + template_name_ + ": " + loaded.description());
  process(doc);
  apply_attrs(doc.document_element());
  check_filled(doc);
  doc.document_element().remove_attribute("xmlns:t");
  return html::serialize(doc);
}

}  // namespace merva::web
