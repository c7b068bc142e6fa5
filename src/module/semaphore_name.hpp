#pragma once

#include <string_view>

namespace quorvanix {

// The name of the type as its spec gives it: "builtins." in front, since the class declares no
// module of its own.
inline constexpr const char* semaphore_spec_name = "builtins.Semaphore";

// The class's own name: the module's attribute, and the class that messages name.
inline constexpr std::string_view semaphore_class_name = [] {
  const std::string_view spec_name = semaphore_spec_name;
  return spec_name.substr(spec_name.rfind('.') + 1);
}();

}  // namespace quorvanix
