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
    std::array<char, MAX_PATH + 64> line;
    char* out = line.data();
    HMODULE module = nullptr;
    DWORD name_length = 0;
    if (::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[index]), &module)) {
      name_length = ::GetModuleFileNameA(module, out, MAX_PATH);
    }
    if (name_length == 0) {
      *out++ = '?';
    } else {
      out += name_length;
      *out++ = '(';
      *out++ = '+';
      out = put_hex(address - reinterpret_cast<std::uintptr_t>(module), out);
      *out++ = ')';
    }
    *out++ = ' ';
    *out++ = '[';
    out = put_hex(address, out);
    *out++ = ']';
    *out++ = '\n';
    write_standard_error(
        std::string_view(line.data(), static_cast<std::size_t>(out - line.data())));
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
    const bool known = ::dladdr(walk.frames[index], &found) != 0 && found.dli_fname != nullptr;
    if (known) {
      write_standard_error(*found.dli_fname != '\0' ? found.dli_fname : "?");
      write_standard_error("(");
      std::uintptr_t from = reinterpret_cast<std::uintptr_t>(found.dli_fbase);
      if (found.dli_sname != nullptr && found.dli_saddr != nullptr) {
        write_standard_error(found.dli_sname);
        from = reinterpret_cast<std::uintptr_t>(found.dli_saddr);
      }
      std::array<char, 2 * sizeof address + 8> offset;
      char* out = offset.data();
      *out++ = '+';
      out = put_hex(address - from, out);
      *out++ = ')';
      write_standard_error(
          std::string_view(offset.data(), static_cast<std::size_t>(out - offset.data())));
    }
    std::array<char, 2 * sizeof address + 8> tail;
    char* out = tail.data();
    if (known) *out++ = ' ';
    *out++ = '[';
    out = put_hex(address, out);
    *out++ = ']';
    *out++ = '\n';
    write_standard_error(
        std::string_view(tail.data(), static_cast<std::size_t>(out - tail.data())));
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
