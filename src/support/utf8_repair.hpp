#pragma once

#include <string_view>

#include "support/allocation.hpp"

namespace quorvanix {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD (the
// substitution of maximal subparts that Unicode recommends), and gives well-formed UTF-8.
// A lone surrogate encoded with "surrogatepass" (three bytes) thus becomes three U+FFFD.
String replace_ill_formed_utf8(std::string_view bytes);

}  // namespace quorvanix
