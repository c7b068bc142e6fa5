#pragma once

#include <initializer_list>
#include <string_view>

#include "support/allocation.hpp"

namespace quorvanix {

// Joins the parts of a message into one text, sized once.
inline String compose(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  String text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace quorvanix
