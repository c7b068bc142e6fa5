#include <Python.h>

#include "binding/arguments.hpp"
#include "binding/guard.hpp"
#include "binding/python_failures.hpp"
#include "binding/strings.hpp"
#include "module/semaphore_type.hpp"
#include "support/compose.hpp"
#include "support/internal_failure.hpp"

namespace quorvanix {
namespace {

// m_size 0, not -1: a reimport then runs PyInit_quorvanix again instead of copying the first
// module's dictionary.
PyModuleDef MODULE_DEF = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorvanix",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* all_name() {
  static PyObject* cached = nullptr;
  return interned_string(cached, "__all__");
}

// The module's __all__ list, made and set when the module has none.
Expected<OwnedRef, PythonError> module_all_list(PyObject* module) {
  PyObject* name = all_name();
  OwnedRef list = OwnedRef::consuming(PyObject_GetAttr(module, name));
  if (list) {
    if (!PyList_Check(list.get())) return Unexpected(type_mismatch_error(list.get(), "PyList"));
    return list;
  }
  PythonError error = fetch_python_error();
  PyObject* type = error.fetched_type();
  if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_AttributeError)) {
    return Unexpected(std::move(error));
  }
  list = OwnedRef::consuming(PyList_New(0));
  if (!list) api_call_failed();
  if (PyObject_SetAttr(module, name, list.get()) < 0) return Unexpected(fetch_python_error());
  return list;
}

Expected<Success, PythonError> register_semaphore(PyObject* module) {
  PyTypeObject* type = semaphore_type();
  Expected<OwnedRef, PythonError> all = module_all_list(module);
  if (!all) return Unexpected(std::move(all).error());
  const OwnedRef name = str_object(semaphore_class_name);
  if (PyList_Append(all->get(), name.get()) < 0) {
    PythonError error = fetch_python_error();
    raise_failure(compose({"could not append __name__ to __all__: ", debug_text(error)}));
  }
  if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) < 0) {
    return Unexpected(fetch_python_error());
  }
  return Success{};
}

Expected<Success, PythonError> init_module(PyObject* module) { return register_semaphore(module); }

}  // namespace
}  // namespace quorvanix

PyMODINIT_FUNC PyInit_quorvanix() {
  using namespace quorvanix;
  return run_guarded(OwnedRef(), []() -> Expected<OwnedRef, PythonError> {
    OwnedRef module = OwnedRef::consuming(PyModule_Create2(&MODULE_DEF, PYTHON_API_VERSION));
    if (!module) return Unexpected(fetch_python_error());
#ifdef Py_GIL_DISABLED
    // Nothing in the module rests on the interpreter lock: its caches are published by
    // compare-exchange, an instance's borrow flag is atomic, the core has a lock of its own, and
    // keyword dictionaries are walked under their own lock. Without this the interpreter turns
    // the lock back on for the whole process when the module is imported.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) {
      return Unexpected(fetch_python_error());
    }
#endif
    // A failed initialisation drops the module on the way out.
    if (auto done = init_module(module.get()); !done) return Unexpected(std::move(done).error());
    return module;
  }).relinquish_ownership();
}
