#include "support/utf8_repair.hpp"

#include <cstdint>

namespace quorvanix {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t length;  // 0: never starts a sequence
  std::uint8_t second_low;
  std::uint8_t second_high;
};

// The second byte's range is what excludes overlong forms, surrogates and values past U+10FFFF;
// every later byte is a plain continuation byte.
constexpr LeadByte classify(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

String replace_ill_formed_utf8(std::string_view bytes) {
  String out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const LeadByte kind = classify(lead);
    // Consume the longest prefix that could still begin a well-formed sequence; that prefix is
    // one maximal subpart and becomes one replacement character.
    std::size_t end = i + 1;
    bool complete = kind.length != 0;
    for (std::size_t k = 1; complete && k < kind.length; ++k, ++end) {
      if (end >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<std::uint8_t>(bytes[end]);
      const std::uint8_t low = k == 1 ? kind.second_low : 0x80;
      const std::uint8_t high = k == 1 ? kind.second_high : 0xBF;
      if (next < low || next > high) complete = false;
      if (!complete) break;
    }
    if (complete) {
      out.append(bytes.substr(i, kind.length));
    } else {
      out.append(replacement);
    }
    i = end;
  }
  return out;
}

}  // namespace quorvanix
