// A temporary account root with helpers to place and inspect files, and a
// logger whose lines the test can read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "tests/support/testing.h"

namespace vellmoor::maildir::testing {

class TempRootTest : public ::testing::Test {
 protected:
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

  // A logger whose lines (without their time stamp) Lines() returns.
  log::Logger CapturingLogger() { return logs_.logger(); }
  std::vector<std::string> Lines() { return logs_.lines(); }

  ::vellmoor::testing::TempDir dir_;
  std::string root_ = dir_.path();
  ::vellmoor::testing::LogCapture logs_;
};

}  // namespace vellmoor::maildir::testing
