// The template renderer: values escaped by construction, sequences, faults.
#include "node/web/template.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/web/static_files.hpp"

namespace merva::web {
namespace {

// A page of the package's own templates rendered with test values.
TEST(Templates, TextAndAttributeValuesAreEscaped) {
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string("<p xmlns:t='x'><a><t:attr name='href'><t:slot name='link'/></t:attr>"
                      "<t:slot name='label'/></a></p>"));
  // The quote in link would end the href attribute if it were copied as it stands. The label
  // already looks escaped, and its "&amp;" must come out as "&amp;amp;", which shows that values
  // are taken as text and never as markup.
  fill_slots(doc.document_element(), {{"link", std::string("\"><script>x</script>")},
                                      {"label", std::string("<b>&amp;</b>")}});
  std::ostringstream out;
  // Raw output without a declaration adds no indentation or header, so the whole string can be
  // compared exactly.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  // "<", "&" and the quote are escaped; ">" needs no escape in XML.
  EXPECT_EQ(out.str(),
            "<p xmlns:t=\"x\"><a href=\"&quot;>&lt;script>x&lt;/script>\">"
            "&lt;b&gt;&amp;amp;&lt;/b&gt;</a></p>");
}

TEST(Templates, SlotsSequenceRepeatsItemsAndShowsEmptyOnlyWhenEmpty) {
  // Each call parses a fresh table because slots_sequence() changes the document in place: the
  // header row stays, the item row is repeated for each Slots, and the t:render marks are gone
  // from the output.
  auto render = [](const std::vector<Slots>& seq) {
    pugi::xml_document doc;
    doc.load_string(
        "<table xmlns:t='x'><tr t:render='header'><th>h</th></tr>"
        "<tr t:render='item'><td><t:slot name='v'/></td></tr>"
        "<tr t:render='empty'><td>none</td></tr></table>");
    slots_sequence(doc.document_element(), seq);
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
  };
  EXPECT_EQ(render({{{"v", std::string("1")}}, {{"v", std::string("2")}}}),
            "<table xmlns:t=\"x\"><tr><th>h</th></tr><tr><td>1</td></tr><tr><td>2</td></tr>"
            "</table>");
  // With no items the item row disappears and the "empty" row takes its place.
  EXPECT_EQ(render({}), "<table xmlns:t=\"x\"><tr><th>h</th></tr><tr><td>none</td></tr></table>");
}

TEST(Templates, MissingRendererOrUnfilledSlotFailsTheRender) {
  // Both elements are constructed outside EXPECT_THROW, so the error has to come from render() and
  // not from the constructor, even for a template that does not exist.
  TemplateElement upload("upload-results.xhtml");
  EXPECT_THROW(upload.render(), std::runtime_error);  // no renderers added
  TemplateElement missing("no-such-template.xhtml");
  EXPECT_THROW(missing.render(), std::runtime_error);
}

}  // namespace
}  // namespace merva::web
