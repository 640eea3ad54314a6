#include "lib/imapclient/mailbox_name.h"

#include <cstdint>
#include <vector>

#include "lib/base/text.h"

namespace vellmoor::imapclient {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

bool IsDirect(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

bool EqualsInboxIgnoringCase(std::string_view s) {
  static constexpr std::string_view kInbox = "INBOX";
  if (s.size() != kInbox.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kInbox[i]) return false;
  }
  return true;
}

// The shifted form of UTF-16 code units: "&" base64 "-".
std::string Shifted(const std::vector<std::uint16_t>& units) {
  std::string out = "&";
  std::uint32_t bits = 0;
  int nbits = 0;
  for (std::uint16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(kBase64[(bits >> nbits) & 0x3f]);
    }
    bits &= (1u << nbits) - 1;
  }
  if (nbits > 0) out.push_back(kBase64[(bits << (6 - nbits)) & 0x3f]);
  out.push_back('-');
  return out;
}

}  // namespace

Result<std::string> EncodeModifiedUTF7(std::string_view text) {
  if (!text::IsValidUTF8(text)) {
    return Fail(Errorf("mailbox name {} is not valid UTF-8", text::Quote(text)));
  }
  std::string result;
  std::vector<std::uint16_t> run;
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80 && IsDirect(c)) {
      if (!run.empty()) {
        result += Shifted(run);
        run.clear();
      }
      if (c == '&') {
        result += "&-";
      } else {
        result.push_back(static_cast<char>(c));
      }
      text.remove_prefix(1);
      continue;
    }
    text::Rune r = text::DecodeRune(text);
    text.remove_prefix(r.size);
    char32_t v = r.value;
    if (v >= 0x10000) {
      v -= 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xd800 + (v >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      run.push_back(static_cast<std::uint16_t>(v));
    }
  }
  if (!run.empty()) result += Shifted(run);
  return result;
}

Result<std::string> DecodeModifiedUTF7(std::string_view wire) {
  auto bad = [&] {
    return Fail(Errorf("mailbox name {} is not valid modified UTF-7", text::Quote(wire)));
  };
  std::string result;
  std::size_t i = 0;
  while (i < wire.size()) {
    auto c = static_cast<unsigned char>(wire[i]);
    if (!IsDirect(c)) return bad();
    if (c != '&') {
      result.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    ++i;
    std::size_t end = wire.find('-', i);
    if (end == std::string_view::npos) return bad();
    if (end == i) {  // "&-"
      result.push_back('&');
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t j = i; j < end; ++j) {
      int v = Base64Value(wire[j]);
      if (v < 0) return bad();
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>(bits >> nbits));
        bits &= (1u << nbits) - 1;
      }
    }
    // What is left must be padding: fewer than six bits, all zero.
    if (nbits >= 6 || bits != 0 || units.empty()) return bad();
    for (std::size_t k = 0; k < units.size(); ++k) {
      std::uint32_t u = units[k];
      char32_t cp;
      if (u >= 0xd800 && u <= 0xdbff) {
        if (k + 1 >= units.size()) return bad();
        std::uint32_t lo = units[k + 1];
        if (lo < 0xdc00 || lo > 0xdfff) return bad();
        cp = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        ++k;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        return bad();
      } else {
        cp = u;
      }
      text::AppendRune(result, cp);
    }
    i = end + 1;
  }
  return result;
}

Result<std::string> EncodeMailboxName(std::string_view name) {
  if (EqualsInboxIgnoringCase(name)) return std::string("INBOX");
  return EncodeModifiedUTF7(name);
}

std::string DecodeMailboxName(std::string_view wire) {
  if (EqualsInboxIgnoringCase(wire)) return "INBOX";
  Result<std::string> decoded = DecodeModifiedUTF7(wire);
  if (!decoded) return std::string(wire);
  if (EqualsInboxIgnoringCase(*decoded)) return "INBOX";
  return *std::move(decoded);
}

}  // namespace vellmoor::imapclient
