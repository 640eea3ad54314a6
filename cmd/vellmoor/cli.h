// The command line of vellmoor: options, usage text, colour switch.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace vellmoor::cli {

struct Flags {
  std::string config_path;  // empty: the default location
  bool verbose = false;
  bool migrate = false;
  bool index = false;
  // "-h" was read: print the usage and exit with status 0 (nothing else set).
  bool help = false;
};

// Parses the arguments after the program name. Single-letter options after one
// "-", combinable ("-vm"); "-c" takes the rest of its argument (less one
// leading "=") or else the next argument. Failures: "bad usage",
// "-c requires a value", "unknown flag: -<char>". The first failure or "-h"
// ends parsing.
Result<Flags> parseFlags(std::span<const char* const> args);

// Writes the usage text naming `program` to standard error (a write failure
// is ignored).
void printUsage(const char* program);

// Whether NO_COLOR or NO_COLOUR is present in the environment (any value).
bool noColor();

// The text printed on standard error after the configuration failed to load.
inline constexpr std::string_view kConfigHelp =
    "\nConfiguration file format:\n\n"
    "account example {\n"
    "    server imap.example.com:993\n"
    "    username jane@example.com\n"
    "    password tulip-garden7\n"
    "    local-path ~/Mail/example\n"
    "    max-connections 3  # optional, default: 3\n"
    "}\n\n"
    "See config.example.scfg for a complete example.\n";

}  // namespace vellmoor::cli
