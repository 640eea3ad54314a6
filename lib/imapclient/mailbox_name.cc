/*
 * Converts mailbox names between UTF-8 text and modified UTF-7. The encoder walks the text one
 * rune at a time, passes printable ASCII through, and collects every other character as UTF-16
 * units in a pending run that Shifted writes out whenever a printable character or the end of the
 * text arrives. The decoder reverses this, byte by byte, and accepts only what the encoder could
 * have produced. The mailbox-name wrappers handle INBOX before either conversion is reached.
 */
#include "lib/imapclient/mailbox_name.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "lib/base/text.h"

namespace vellmoor::imapclient {
namespace {

// The base64 alphabet of the shifted form, with "," in the place of "/"; the index of a digit is
// its 6-bit value.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of kBase64; -1 marks any byte that is not a digit, which the decoder turns into a
// failure.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Printable US-ASCII, which stands for itself ("&" as "&-").
bool IsDirect(char32_t c) { return c >= 0x20 && c <= 0x7e; }

// C0 controls, DEL, and the C1 range, as code points rather than bytes.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// ASCII-only case folding, so a name such as "Inbox" matches but one holding non-ASCII letters
// never does.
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
  // The units are packed as 16 bits each and cut into 6-bit digits. For example, the single unit
  // 0x00E9 gives 000000, 001110 and a leftover 1001; the leftover is padded to 100100, so the
  // result is "&AOk-".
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
    // Keeps only the bits not yet written, so bits never holds more than 4 + 16 = 20 bits and
    // cannot overflow.
    bits &= (1u << nbits) - 1;
  }
  // Pads the last partial digit with zero bits on the right; the decoder requires exactly this
  // zero padding.
  if (nbits > 0) out.push_back(kBase64[(bits << (6 - nbits)) & 0x3f]);
  out.push_back('-');
  return out;
}

}  // namespace

Result<std::string> EncodeModifiedUTF7(std::string_view text) {
  // Validation comes first, so DecodeRune below only ever sees well-formed UTF-8.
  if (!text::IsValidUTF8(text)) {
    return Fail(Errorf("mailbox name {} is not valid UTF-8", text::Quote(text)));
  }
  std::string result;
  std::vector<std::uint16_t> run;
  for (std::string_view rest = text; !rest.empty();) {
    text::Rune r = text::DecodeRune(rest);
    rest.remove_prefix(r.size);
    char32_t v = r.value;
    // Only control characters are refused here; every other code point is either direct or
    // encoded.
    if (IsControl(v)) {
      return Fail(Errorf("mailbox name {} contains a control character", text::Quote(text)));
    }
    if (IsDirect(v)) {
      // A run is flushed before each direct character. Because a run therefore only ends where a
      // direct character follows, two encoded runs are never written back to back, which the
      // decoder relies on.
      if (!run.empty()) {
        result += Shifted(run);
        run.clear();
      }
      result += v == '&' ? "&-" : std::string(1, static_cast<char>(v));
    } else if (v >= 0x10000) {
      // Splits a supplementary code point into a surrogate pair. For example, U+1F600 leaves
      // 0xF600 after the subtraction, which gives 0xD83D and 0xDE00.
      v -= 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xd800 + (v >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      run.push_back(static_cast<std::uint16_t>(v));
    }
  }
  // Flushes a run that reaches the end of the name.
  if (!run.empty()) result += Shifted(run);
  return result;
}

Result<std::string> DecodeModifiedUTF7(std::string_view wire) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("mailbox name {} is not valid modified UTF-7: {}", text::Quote(wire), why));
  };
  std::string result;
  std::size_t i = 0;
  // Used to refuse "&...-&...-", which the encoder never writes because it would always merge the
  // two runs into one.
  bool after_run = false;  // the last thing read was an encoded run
  while (i < wire.size()) {
    auto c = static_cast<unsigned char>(wire[i]);
    // Any byte outside 0x20 to 0x7E is refused, including every byte of 0x80 or above, since the
    // wire form is pure printable ASCII.
    if (!IsDirect(c)) return bad(fmt::format("byte {:#04x} is not printable ASCII", c));
    if (c != '&') {
      result.push_back(static_cast<char>(c));
      after_run = false;
      ++i;
      continue;
    }
    ++i;
    // "-" is not a base64 digit, so the first "-" after "&" always closes the run.
    std::size_t end = wire.find('-', i);
    if (end == std::string_view::npos) return bad("unterminated \"&\"");
    if (end == i) {  // "&-"
      result.push_back('&');
      after_run = false;
      i = end + 1;
      continue;
    }
    // One run holds every character between two that stand for themselves.
    if (after_run) return bad("two encoded runs in a row");
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t j = i; j < end; ++j) {
      int v = Base64Value(wire[j]);
      if (v < 0) return bad(fmt::format("{} is not a base64 digit", text::Quote({&wire[j], 1})));
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      // Emits a UTF-16 unit as soon as 16 bits have gathered; bits holds at most 21 bits here.
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>(bits >> nbits));
        bits &= (1u << nbits) - 1;
      }
    }
    // What is left must be the padding of the last digit: fewer than six
    // bits, all zero.
    if (nbits >= 6 || bits != 0) return bad("bad padding of an encoded run");
    for (std::size_t k = 0; k < units.size(); ++k) {
      std::uint32_t u = units[k];
      char32_t cp = u;
      if (u >= 0xd800 && u <= 0xdbff) {
        // A high surrogate at the end of the run sees 0 here, so it also fails as unpaired.
        std::uint32_t lo = k + 1 < units.size() ? units[k + 1] : 0;
        if (lo < 0xdc00 || lo > 0xdfff) return bad("unpaired surrogate");
        cp = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        ++k;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        return bad("unpaired surrogate");
      }
      // Printable ASCII must stand for itself, so its base64 form is refused; this keeps the
      // encoding one-to-one.
      if (IsDirect(cp)) {
        return bad(fmt::format("printable character {} encoded",
                               text::Quote(std::string(1, static_cast<char>(cp)))));
      }
      if (IsControl(cp)) return bad(fmt::format("control character U+{:04X}", std::uint32_t{cp}));
      text::AppendRune(result, cp);
    }
    after_run = true;
    i = end + 1;
  }
  return result;
}

Result<std::string> EncodeMailboxName(std::string_view name) {
  // Any letter case of INBOX maps to the fixed spelling and skips the UTF-7 conversion.
  if (EqualsInboxIgnoringCase(name)) return std::string("INBOX");
  return EncodeModifiedUTF7(name);
}

Result<std::string> DecodeMailboxName(std::string_view wire) {
  // Because of this check, a wire name such as "inbox" decodes to "INBOX", not to itself.
  if (EqualsInboxIgnoringCase(wire)) return std::string("INBOX");
  return DecodeModifiedUTF7(wire);
}

}  // namespace vellmoor::imapclient
