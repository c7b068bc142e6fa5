#pragma once

#include <string_view>

namespace quorvanix {

// Writes the whole text to the process's standard error, straight to the descriptor (or handle)
// and not through any buffered stream, giving up quietly on any error: a closed standard error
// simply receives nothing. Takes no lock and allocates nothing, so it serves when the heap is gone.
void write_standard_error(std::string_view text) noexcept;

}  // namespace quorvanix
