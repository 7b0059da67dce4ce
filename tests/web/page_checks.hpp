// Checks of the gateway's pages in the grid tests: a page parses as XHTML
// (`xmllint --noout`) and loads in headless Chromium, whose screenshot is
// kept. Pages and screenshots go to ARTIFACT_DIR, which the including test
// defines.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {

// Runs a program to its end; its exit status and what it printed.
inline std::pair<int, std::string> run_program(std::vector<std::string> argv) {
  ChildProcess child(std::move(argv), ChildProcess::Stderr::to_stdout);
  std::string text = child.read_all();
  int status = child.wait();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

inline void expect_xhtml(const std::string& page, const std::string& name) {
  std::string path = std::string(ARTIFACT_DIR) + "/" + name + ".html";
  std::ofstream(path) << page;
  auto [status, text] = run_program({"/usr/bin/xmllint", "--noout", path});
  EXPECT_EQ(status, 0) << name << ": " << text;
}

// Loads the page in headless Chromium and keeps its screenshot; skipped
// without Chromium.
inline void screenshot(const std::string& url, const std::string& name) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed";
  }
  TempDir profile;
  std::string png = std::string(ARTIFACT_DIR) + "/" + name + ".png";
  std::filesystem::remove(png);
  auto [status, text] = run_program({"/usr/bin/chromium", "--headless", "--no-sandbox",
                                     "--disable-gpu", "--disable-background-networking",
                                     "--no-first-run", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.path(),
                                     "--window-size=1200,900", "--screenshot=" + png, url});
  EXPECT_EQ(status, 0) << text;
  ASSERT_TRUE(std::filesystem::exists(png)) << text;
  EXPECT_GT(std::filesystem::file_size(png), 5000u);
}

// The element tree of a page as an XML parser reads it: one "depth name"
// per element, in document order.
inline std::vector<std::string> xml_element_tree(const std::string& page) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(page.data(), page.size());
  if (!parsed) return {std::string("not XML: ") + parsed.description()};
  std::vector<std::string> tree;
  auto walk = [&](auto& self, pugi::xml_node node, int depth) -> void {
    for (pugi::xml_node child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      tree.push_back(std::to_string(depth) + " " + child.name());
      self(self, child, depth + 1);
    }
  };
  walk(walk, doc, 0);
  return tree;
}

// The same of what an HTML parser built: Chromium's DOM, serialised by
// --dump-dom (every element but the void ones closed). The <tbody> the
// HTML parser puts into tables is passed over.
inline std::vector<std::string> html_element_tree(const std::string& dom) {
  static const std::regex TAG("<(/?)([a-zA-Z][a-zA-Z0-9-]*)[^>]*?(/?)>");
  static const std::vector<std::string> VOID = {"area",  "base",   "br",    "col",  "embed",
                                                "hr",    "img",    "input", "link", "meta",
                                                "param", "source", "track", "wbr"};
  std::vector<std::string> tree;
  int depth = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), TAG); it != std::sregex_iterator();
       ++it) {
    std::string name = (*it)[2];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "tbody") continue;
    bool closing = (*it)[1].length() > 0;
    bool is_void = std::find(VOID.begin(), VOID.end(), name) != VOID.end();
    if (closing) {
      --depth;
    } else {
      tree.push_back(std::to_string(depth) + " " + name);
      if (!is_void) ++depth;
    }
  }
  return tree;
}

// Loads `url` in headless Chromium and expects the element tree its HTML
// parser built to be the one of `page` (what the gateway sent there) read
// as XML: an element that HTML reads otherwise (such as "<ul/>", an open
// list) shows as a difference. Skipped without Chromium.
inline void expect_same_tree_as_html(const std::string& url, const std::string& page,
                                     const std::string& name) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed";
  }
  TempDir profile;
  auto [status, dom] = run_program(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
       "--disable-background-networking", "--no-first-run", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + profile.path(), "--dump-dom", url});
  ASSERT_EQ(status, 0) << name << ": " << dom;
  // Chromium's own messages on stderr come before the document.
  std::size_t start = dom.find("<html");
  ASSERT_NE(start, std::string::npos) << name << ": " << dom;
  std::vector<std::string> from_xml = xml_element_tree(page);
  ASSERT_GT(from_xml.size(), 3u) << name;
  EXPECT_EQ(html_element_tree(dom.substr(start)), from_xml) << name;
}

}  // namespace merva::tests
