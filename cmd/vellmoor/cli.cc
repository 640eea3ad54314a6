/*
 * Turns the arguments after the program name into Flags, writes the usage text to standard error,
 * and reads the colour switch from the environment. parseFlags reports a failure or a request for
 * help, and the caller decides whether to call printUsage.
 */
#include "cmd/vellmoor/cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <string_view>

#include "lib/base/text.h"

namespace vellmoor::cli {
namespace {

// write may take only part of the text, so the loop resends the rest. A negative return drops
// whatever is left without reporting it.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<Flags> parseFlags(std::span<const char* const> args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Every argument must be an option group. A lone "-" or "--", or a bare word, fails, which is
    // why a separate value for -c is consumed through ++i before this check sees it.
    if (arg.empty() || arg == "-" || arg == "--" || arg.front() != '-') {
      return Fail(NewError("bad usage"));
    }
    std::string_view rest = arg.substr(1);
    while (!rest.empty()) {
      const text::Rune r = text::DecodeRune(rest);
      rest.remove_prefix(r.size);
      switch (r.value) {
        case 'v':
          flags.verbose = true;
          break;
        case 'm':
          flags.migrate = true;
          break;
        case 'i':
          flags.index = true;
          break;
        // Earlier options are discarded: "-v -h" gives a Flags with only help set.
        case 'h': {
          Flags help;
          help.help = true;
          return help;
        }
        // "-cfoo" and "-c=foo" both give "foo", and "-c foo" takes the next argument. Clearing
        // rest makes any letters after c part of the path, so "-vcx" sets verbose and the path
        // "x".
        case 'c':
          if (rest.empty()) {
            if (i + 1 == args.size()) return Fail(NewError("-c requires a value"));
            flags.config_path = args[++i];
          } else {
            if (rest.front() == '=') rest.remove_prefix(1);
            flags.config_path = std::string(rest);
            rest = {};
          }
          break;
        // The letter is decoded as a whole rune, so a non-ASCII option is reported as the full
        // character and not as a single byte of it.
        default: {
          std::string ch;
          text::AppendRune(ch, r.value);
          return Fail(Errorf("unknown flag: -{}", ch));
        }
      }
    }
  }
  return flags;
}

void printUsage(const char* program) {
  WriteAll(2, fmt::format("Usage: {} [options]\n\n"
                          "Options:\n"
                          "  -c <path>  path to configuration file\n"
                          "  -v         enable verbose logging\n"
                          "  -m         migrate from an older status repository format\n"
                          "  -i         index maildir into status repository using U= hints\n"
                          "  -h         show this help message\n",
                          program != nullptr ? program : ""));
}

bool noColor() { return ::getenv("NO_COLOR") != nullptr || ::getenv("NO_COLOUR") != nullptr; }

}  // namespace vellmoor::cli
