#include "module/semaphore_type.hpp"

#include <datetime.h>

#include <atomic>
#include <new>

#include "binding/guard.hpp"
#include "binding/keep_first.hpp"
#include "binding/python_failures.hpp"
#include "support/compose.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {
namespace {

// The object header and two words: the borrow flag and the core's handle.
static_assert(sizeof(void*) != 8 || sizeof(SemaphoreObject) == sizeof(PyObject) + 16);

// Holds one shared borrow of an instance for as long as it lives; made only after `excluded`
// said that the instance is not exclusively borrowed.
class SharedBorrow {
 public:
  static bool excluded(SemaphoreObject& object) noexcept;

  explicit SharedBorrow(SemaphoreObject& object) noexcept : flag_(object.borrow_flag) { take(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() { give_back(); }

 private:
  void take() noexcept;
  void give_back() noexcept;

  Py_ssize_t& flag_;
};

#ifdef Py_GIL_DISABLED
// Threads run calc_delay on one instance at once, so the count is kept with atomic adds: plain
// increments would lose updates and could drive the flag to -1, which reads as an exclusive
// borrow. Nothing in the module takes an exclusive borrow, so the check and the count need not be
// one step; an add always succeeds at once, where a compare-exchange loop would retry under
// contention. The flag guards no other memory, so relaxed ordering is enough.
inline bool SharedBorrow::excluded(SemaphoreObject& object) noexcept {
  return std::atomic_ref<Py_ssize_t>(object.borrow_flag).load(std::memory_order_relaxed) == -1;
}
inline void SharedBorrow::take() noexcept {
  std::atomic_ref<Py_ssize_t>(flag_).fetch_add(1, std::memory_order_relaxed);
}
inline void SharedBorrow::give_back() noexcept {
  std::atomic_ref<Py_ssize_t>(flag_).fetch_sub(1, std::memory_order_relaxed);
}
#else
// Every caller holds the interpreter lock, and nothing in the module lets it go, so no two threads
// touch the flag at once.
inline bool SharedBorrow::excluded(SemaphoreObject& object) noexcept {
  return object.borrow_flag == -1;
}
inline void SharedBorrow::take() noexcept { ++flag_; }
inline void SharedBorrow::give_back() noexcept { --flag_; }
#endif

Expected<OwnedRef, PythonError> create_exception_type(const char* name, PyObject* base) {
  PyObject* made = PyErr_NewExceptionWithDoc(name, nullptr, base, nullptr);
  if (made == nullptr) return Unexpected(fetch_python_error());
  return OwnedRef::consuming(made);
}

PyObject* cached_exception_type(PyObject*& cache, const char* name) {
  if (PyObject* standing = cached_value(cache)) return standing;
  Expected<OwnedRef, PythonError> made = create_exception_type(name, PyExc_ValueError);
  if (!made) {
    raise_failure(
        compose({"Failed to initialize new exception type.: ", debug_text(made.error())}));
  }
  return keep_first(cache, std::move(made).value());
}

PyObject* semaphore_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_guarded(OwnedRef(), [&](Temporaries& temporaries) -> Expected<OwnedRef, PythonError> {
    if (type == nullptr || args == nullptr) api_call_failed();
    Expected<ConstructorArguments, PythonError> bound =
        bind_constructor_arguments(args, kwargs, temporaries);
    if (!bound) return Unexpected(std::move(bound).error());

    Expected<SharedCore, PeriodError> core = SharedCore::create(
        bound->access_times, bound->per_period.seconds, bound->per_period.microseconds);
    if (!core) return Unexpected(period_python_error(core.error()));

    allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    // On failure `core` is dropped on the way out, which frees the new block.
    PyObject* self = allocate(type, 0);
    if (self == nullptr) return Unexpected(fetch_python_error());
    auto* object = reinterpret_cast<SemaphoreObject*>(self);
    object->borrow_flag = 0;
    new (&object->core) SharedCore(std::move(*core));
    return OwnedRef::consuming(self);
  }).relinquish_ownership();
}

PyObject* semaphore_calc_delay(PyObject* self, PyObject*) {
  return run_guarded(OwnedRef(), [&]() -> Expected<OwnedRef, PythonError> {
    if (self == nullptr) api_call_failed();
    PyTypeObject* type = semaphore_type();
    if (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type)) {
      return Unexpected(type_mismatch_error(self, semaphore_class_name));
    }
    auto& object = *reinterpret_cast<SemaphoreObject*>(self);
    // The instance's own handle serves the computation: the caller's reference keeps the instance
    // alive until the call returns, and the borrow keeps its handle in place.
    if (SharedBorrow::excluded(object)) {
      return Unexpected(PythonError::lazy(runtime_error_type, "Already mutably borrowed"));
    }
    const SharedBorrow borrow(object);
    PyObject* delay = PyFloat_FromDouble(object.core.calc_delay());
    if (delay == nullptr) api_call_failed();
    return OwnedRef::consuming(delay);
  }).relinquish_ownership();
}

void semaphore_dealloc(PyObject* self) {
  const bool done = run_guarded(false, [&]() -> Expected<bool, PythonError> {
    auto* object = reinterpret_cast<SemaphoreObject*>(self);
    object->core.~SharedCore();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // A heap type: each instance holds a reference to it, taken when it was allocated.
    Py_DECREF(type);
    return true;
  });
  // A deallocator must not leave an exception set.
  if (!done) PyErr_WriteUnraisable(nullptr);
}

PyMethodDef semaphore_methods[] = {
    {"calc_delay", semaphore_calc_delay, METH_NOARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot semaphore_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(semaphore_dealloc)},
    {Py_tp_methods, semaphore_methods},
    {Py_tp_new, reinterpret_cast<void*>(semaphore_new)},
    {0, nullptr},
};

PyType_Spec semaphore_spec = {
    .name = semaphore_spec_name,
    .basicsize = sizeof(SemaphoreObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = semaphore_slots,
};

PyObject* delta_is_negative_cache = nullptr;
PyObject* excess_verbosity_cache = nullptr;

}  // namespace

PyTypeObject* semaphore_type_cache = nullptr;

PyTypeObject* make_semaphore_type() {
  PyObject* made = PyType_FromSpec(&semaphore_spec);
  if (made == nullptr) {
    PyErr_PrintEx(0);
    raise_failure(compose({"An error occurred while initializing class ", semaphore_class_name}));
  }
  return keep_first(semaphore_type_cache, OwnedRef::consuming(made));
}

PyObject* delta_is_negative_error_type() {
  return cached_exception_type(delta_is_negative_cache, "brendolin.DeltaIsNegativeError");
}

PyObject* excess_verbosity_error_type() {
  return cached_exception_type(excess_verbosity_cache, "brendolin.ExcessVerbosityError");
}

PythonError period_python_error(const PeriodError& error) {
  const ExceptionTypeAccessor type = error.kind == PeriodErrorKind::DeltaIsNegative
                                         ? delta_is_negative_error_type
                                         : excess_verbosity_error_type;
  return PythonError::lazy(type, String(error.message));
}

Expected<TimedeltaFields, PythonError> convert_timedelta(PyObject* object) {
  // PyDateTimeAPI is this file's cache of the interface, filled on first need. The interface
  // lives in the datetime module, which is never unloaded.
  PyDateTime_CAPI* api = cached_value(PyDateTimeAPI);
  if (api == nullptr) {
    auto* imported = static_cast<PyDateTime_CAPI*>(PyCapsule_Import("datetime.datetime_CAPI", 1));
    if (imported == nullptr) return Unexpected(fetch_python_error());
    api = keep_first(PyDateTimeAPI, imported);
  }
  PyTypeObject* timedelta = api->DeltaType;
  if (Py_TYPE(object) != timedelta && !PyType_IsSubtype(Py_TYPE(object), timedelta)) {
    return Unexpected(type_mismatch_error(object, "PyDelta"));
  }
  // days lie within ±999,999,999, so days × 86,400 + seconds fits in 64 bits with room to spare.
  const std::int64_t days = PyDateTime_DELTA_GET_DAYS(object);
  const std::int64_t seconds = PyDateTime_DELTA_GET_SECONDS(object);
  return TimedeltaFields{days * 86'400 + seconds,
                         static_cast<std::int32_t>(PyDateTime_DELTA_GET_MICROSECONDS(object))};
}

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
  Expected<TimedeltaFields, PythonError> per_period = convert_timedelta(slots[1]);
  if (!per_period) {
    return Unexpected(
        prefix_argument_error(constructor_parameters[1], std::move(per_period).error()));
  }
  return ConstructorArguments{*access_times, *per_period};
}

}  // namespace quorvanix
