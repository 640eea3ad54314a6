// A temporary account root with helpers to place and inspect files, and a
// logger whose lines the test can read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/log/log.h"

namespace vellmoor::maildir::testing {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "maildir_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Creates `rel` (relative to the root) with `content`, and its parents.
  std::string Put(const std::string& rel, const std::string& content = "x") {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  void Mkdir(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(root_) / rel);
  }
  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(
        std::filesystem::symlink_status(std::filesystem::path(root_) / rel));
  }
  // The bare names in directory `rel`.
  std::set<std::string> Names(const std::string& rel) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(root_) / rel, ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }

  // Log lines without their time stamp ("DBG message key=value").
  log::Logger CapturingLogger() {
    log::TextHandler::Options opts;
    opts.level = log::Level::kDebug;
    opts.color = false;
    opts.now = [] { return std::tm{}; };
    return log::Logger(std::make_shared<log::TextHandler>(
        [this](std::string_view l) {
          std::lock_guard lock(lines_mu_);
          l.remove_prefix(std::min(l.size(), std::size_t{9}));  // "00:00:00 "
          if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
          lines_.emplace_back(l);
        },
        opts));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }

  std::string root_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

}  // namespace vellmoor::maildir::testing
