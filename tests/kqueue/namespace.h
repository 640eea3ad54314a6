// Running one test of this executable in a new process under unshare(1), for
// tests that mount file systems: mounting needs a mount namespace of its own,
// which a process with threads cannot enter. Linux only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/testing.h"

namespace vellmoor::testing {

// Runs `test` ("Suite.DISABLED_Name": disabled, so that it runs only this way)
// in a new process under `unshare <flags>`, with VELLMOOR_TREE set to `tree`.
// Whether it passed; nullopt when the system offers no such namespaces. The
// child proves it ran by creating `tree`/child-passed (see ChildPassed()).
inline std::optional<bool> RunInNamespace(const std::string& flags, const std::string& test,
                                          const std::string& tree) {
  if (std::system(("unshare " + flags + " true >/dev/null 2>&1").c_str()) != 0) {
    return std::nullopt;
  }
  ScopedEnv env("VELLMOOR_TREE", tree);
  const std::string cmd = "unshare " + flags + " " +
                          std::filesystem::read_symlink("/proc/self/exe").string() +
                          " --gtest_also_run_disabled_tests --gtest_filter=" + test;
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(tree + "/child-passed");
}

// In the child: the tree, or "" (and a failure) outside RunInNamespace.
inline std::string ChildTree() {
  const char* tree = std::getenv("VELLMOOR_TREE");
  if (tree == nullptr) ADD_FAILURE() << "run by RunInNamespace only";
  return tree == nullptr ? "" : tree;
}

// In the child, at its end: tells RunInNamespace that it ran and passed.
inline void ChildPassed(const std::string& tree) {
  if (!::testing::Test::HasFailure()) std::ofstream(tree + "/child-passed").put('x');
}

}  // namespace vellmoor::testing
