#include "module/constructor_arguments.hpp"

#include <utility>

namespace quorvanix {

Expected<ConstructorArguments, PythonError> bind_constructor_arguments(PyObject* args,
                                                                       PyObject* kwargs,
                                                                       Temporaries& temporaries) {
  std::array<PyObject*, constructor_parameters.size()> slots{};
  if (auto bound = bind_arguments(constructor_spec, args, kwargs, slots, temporaries); !bound) {
    return Unexpected(std::move(bound).error());
  }
  Expected<std::uint64_t, PythonError> access_times = convert_unsigned(slots[0]);
  if (!access_times) {
    return Unexpected(
        prefix_argument_error(constructor_parameters[0], std::move(access_times).error()));
  }
  Expected<PyObject*, PythonError> per_period = convert_timedelta(slots[1]);
  if (!per_period) {
    return Unexpected(
        prefix_argument_error(constructor_parameters[1], std::move(per_period).error()));
  }
  return ConstructorArguments{*access_times, *per_period};
}

}  // namespace quorvanix
