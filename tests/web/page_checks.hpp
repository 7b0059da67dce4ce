// Checks of the gateway's pages in the grid tests: a page parses as XHTML
// (`xmllint --noout`) and loads in headless Chromium, whose screenshot is
// kept. Pages and screenshots go to ARTIFACT_DIR, which the including test
// defines.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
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
  auto [status, text] =
      run_program({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                   "--disable-background-networking", "--no-first-run",
                   "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile.path(), "--window-size=1200,900",
                   "--screenshot=" + png, url});
  EXPECT_EQ(status, 0) << text;
  ASSERT_TRUE(std::filesystem::exists(png)) << text;
  EXPECT_GT(std::filesystem::file_size(png), 5000u);
}

}  // namespace merva::tests
