#pragma once

#include <string_view>

#include "binding/references.hpp"

namespace quorvanix {

// A new str of UTF-8 text; InternalFailure "Python API call failed" when it cannot be made.
OwnedRef str_object(std::string_view text);

}  // namespace quorvanix
