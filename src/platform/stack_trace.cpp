#include "platform/stack_trace.hpp"

// First, so that the C library has defined the macros that name it (__GLIBC__) before the choice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__GLIBC__) || defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || \
    defined(__OpenBSD__) || defined(__DragonFly__)
#define QUORVANIX_EXECINFO 1
#include <execinfo.h>
#include <unistd.h>
#elif __has_include(<unwind.h>) && __has_include(<dlfcn.h>)
// musl and other C libraries without execinfo: the compiler's unwinder (libgcc's or libunwind,
// which every C++ program links for its exceptions) walks the stack instead.
#define QUORVANIX_UNWIND 1
#include <dlfcn.h>
#include <unwind.h>
#endif

#include "platform/standard_error.hpp"

namespace quorvanix {

#if defined(_WIN32) || defined(QUORVANIX_UNWIND)

namespace {

// "0x" and the hexadecimal digits of `value` at `out`; the end of what was written.
char* put_hex(std::uintptr_t value, char* out) noexcept {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<char, 2 * sizeof value> reversed;
  std::size_t count = 0;
  do {
    reversed[count++] = digits[value % 16];
    value /= 16;
  } while (value != 0);
  *out++ = '0';
  *out++ = 'x';
  while (count > 0) *out++ = reversed[--count];
  return out;
}

// One frame as execinfo's lines read: "object(symbol+0xoffset) [0xaddress]" where the object is
// located (the symbol empty where only the object's base is known), else "object [0xaddress]", or
// "[0xaddress]" where nothing stands for the object. Names go out as they are, of any length; the
// numbers are formatted on the stack, so nothing is allocated.
struct Frame {
  std::uintptr_t address = 0;
  std::string_view object = {};
  bool located = false;
  std::string_view symbol = {};
  std::uintptr_t offset = 0;
};

void write_frame(const Frame& frame) noexcept {
  if (!frame.object.empty()) write_standard_error(frame.object);
  std::array<char, 4 * sizeof frame.address + 16> numbers;
  char* out = numbers.data();
  if (frame.located) {
    write_standard_error("(");
    if (!frame.symbol.empty()) write_standard_error(frame.symbol);
    *out++ = '+';
    out = put_hex(frame.offset, out);
    *out++ = ')';
  }
  if (frame.located || !frame.object.empty()) *out++ = ' ';
  *out++ = '[';
  out = put_hex(frame.address, out);
  *out++ = ']';
  *out++ = '\n';
  write_standard_error(
      std::string_view(numbers.data(), static_cast<std::size_t>(out - numbers.data())));
}

}  // namespace

#endif

#if defined(QUORVANIX_EXECINFO)

bool stack_walk_available() noexcept { return true; }

void write_stack_trace() noexcept {
  // glibc, macOS and the BSDs: execinfo. Each frame goes to the descriptor itself, symbolised
  // where the dynamic symbol table allows; the others show as an object file and offset.
  std::array<void*, 64> frames;
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  write_standard_error("stack trace:\n");
  ::backtrace_symbols_fd(frames.data(), depth, STDERR_FILENO);
}

#elif defined(_WIN32)

bool stack_walk_available() noexcept { return true; }

void write_stack_trace() noexcept {
  // Windows walks the stack itself; without debugging symbols at hand, each frame shows as its
  // module and offset ("module(+0xoffset) [0xaddress]"), ready for addr2line or a debugger.
  std::array<void*, 62> frames;
  const USHORT depth =
      ::RtlCaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  write_standard_error("stack trace:\n");
  for (USHORT index = 0; index < depth; ++index) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[index]);
    std::array<char, MAX_PATH> name;
    HMODULE module = nullptr;
    DWORD name_length = 0;
    if (::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[index]), &module)) {
      name_length = ::GetModuleFileNameA(module, name.data(), MAX_PATH);
    }
    if (name_length == 0) {
      write_frame({.address = address, .object = "?"});
    } else {
      write_frame({.address = address,
                   .object = std::string_view(name.data(), name_length),
                   .located = true,
                   .offset = address - reinterpret_cast<std::uintptr_t>(module)});
    }
  }
}

#elif defined(QUORVANIX_UNWIND)

namespace {

struct Walk {
  std::array<void*, 64> frames;
  std::size_t depth = 0;
};

_Unwind_Reason_Code keep_frame(_Unwind_Context* context, void* walk_) noexcept {
  auto& walk = *static_cast<Walk*>(walk_);
  const std::uintptr_t address = _Unwind_GetIP(context);
  if (address == 0) return _URC_END_OF_STACK;
  walk.frames[walk.depth++] = reinterpret_cast<void*>(address);
  return walk.depth == walk.frames.size() ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

bool stack_walk_available() noexcept { return true; }

void write_stack_trace() noexcept {
  // The frames are gathered first and written after, so that no write happens inside the
  // unwinder's callback. Each line reads as execinfo's do, "object(symbol+0xoffset) [0xaddress]"
  // or "object(+0xoffset) [0xaddress]": dladdr names only what the dynamic symbol table holds,
  // and the offset from the object's base is what addr2line takes for the rest.
  Walk walk;
  _Unwind_Backtrace(keep_frame, &walk);
  write_standard_error("stack trace:\n");
  for (std::size_t index = 0; index < walk.depth; ++index) {
    const auto address = reinterpret_cast<std::uintptr_t>(walk.frames[index]);
    Dl_info found{};
    if (::dladdr(walk.frames[index], &found) == 0 || found.dli_fname == nullptr) {
      write_frame({.address = address});
      continue;
    }
    const bool named = found.dli_sname != nullptr && found.dli_saddr != nullptr;
    const auto from = reinterpret_cast<std::uintptr_t>(named ? found.dli_saddr : found.dli_fbase);
    write_frame({.address = address,
                 .object = *found.dli_fname != '\0' ? found.dli_fname : "?",
                 .located = true,
                 .symbol = named ? found.dli_sname : "",
                 .offset = address - from});
  }
}

#else

bool stack_walk_available() noexcept { return false; }

void write_stack_trace() noexcept {
  // No way to walk the stack in this C library and compiler: the report says so, not nothing.
  write_standard_error("stack trace: none, this build's C library cannot walk the stack\n");
}

#endif

}  // namespace quorvanix
