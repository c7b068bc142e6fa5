/*
 * Pins down how run_guarded turns the outcome of a native body into what a Python entry point
 * gives back: a value passes through, a PythonError becomes the pending exception, an
 * InternalFailure is reported and becomes an exception too, and a foreign C++ exception ends the
 * process. Most tests call run_guarded directly with -1 as the failure result, then take the
 * pending exception and look at it. The context tests go through a real Python function instead,
 * so that the call happens inside an except block. The tests of temporaries follow the reference
 * count of one list to see when the guard lets go of it.
 */
#include "binding/guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "embedded_python.hpp"

namespace quorvanix {
namespace {

using ::testing::IsSubstring;
using testing::capture_standard_error;
using testing::EmbeddedPython;
using testing::PendingException;
using testing::regex_escape;
using testing::take_pending_exception;
using testing::text_of;
using testing::value_error_type;

using Outcome = Expected<int, PythonError>;

// The one argument of a pending exception's instance.
std::string only_argument(const PendingException& pending) {
  const OwnedRef args = OwnedRef::consuming(PyObject_GetAttrString(pending.value.get(), "args"));
  if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) {
    // A failed attribute lookup leaves its own exception pending, which would disturb later API
    // calls. When args merely has the wrong shape, nothing is pending and this does nothing.
    PyErr_Clear();
    return "<not one argument>";
  }
  // The tuple lends its item without a new reference; args keeps the tuple alive until the text
  // has been read.
  return text_of(PyTuple_GET_ITEM(args.get(), 0));
}

using BindingGuard = EmbeddedPython;

TEST_F(BindingGuard, ResultPassesThroughOnSuccess) {
  EXPECT_EQ(run_guarded(-1, []() -> Outcome { return 42; }), 42);
  // The interpreter rejects a normal result that comes with an exception set, so success must
  // leave nothing pending.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(BindingGuard, ErrorBecomesThePendingExceptionAndTheFailureResultIsGiven) {
  EXPECT_EQ(run_guarded(-1,
                        []() -> Outcome {
                          return Unexpected(PythonError::lazy(value_error_type, "refused"));
                        }),
            -1);
  const PendingException pending = take_pending_exception();
  EXPECT_EQ(pending.type.get(), PyExc_ValueError);
  EXPECT_EQ(text_of(pending.value.get()), "refused");
  EXPECT_FALSE(pending.traceback);
}

PyObject* guarded_lazy_error(PyObject*, PyObject*) {
  // The cast gives the failure result the type PyObject*; a bare nullptr would have the type
  // std::nullptr_t.
  return run_guarded(static_cast<PyObject*>(nullptr), []() -> Expected<PyObject*, PythonError> {
    return Unexpected(PythonError::lazy(value_error_type, "from native code"));
  });
}

PyObject* guarded_fetched_error(PyObject*, PyObject*) {
  return run_guarded(static_cast<PyObject*>(nullptr), []() -> Expected<PyObject*, PythonError> {
    // The value is a plain str, not an exception instance, and the empty third reference stands
    // for a missing traceback.
    OwnedRef message = OwnedRef::consuming(PyUnicode_FromString("from native code"));
    return Unexpected(PythonError::fetched(OwnedRef::owning(PyExc_ValueError), std::move(message),
                                           OwnedRef()));
  });
}

// What the guard must not do: an exception set this way is chained to the handled one.
PyObject* set_string_directly(PyObject*, PyObject*) {
  // PyErr_SetString records the exception being handled as the new one's __context__, which
  // PyErr_Restore does not do.
  PyErr_SetString(PyExc_ValueError, "from native code");
  return nullptr;
}

// PyCFunction_New keeps a pointer to the definition rather than a copy, so these must outlive the
// function objects made from them.
PyMethodDef guarded_lazy_method = {"fail", guarded_lazy_error, METH_NOARGS, nullptr};
PyMethodDef guarded_fetched_method = {"fail", guarded_fetched_error, METH_NOARGS, nullptr};
PyMethodDef set_string_method = {"fail", set_string_directly, METH_NOARGS, nullptr};

struct ContextCase {
  const char* name;
  PyMethodDef* method;
  const char* context;  // repr() of the caught exception's __context__
};

class BindingGuardContext : public EmbeddedPython,
                            public ::testing::WithParamInterface<ContextCase> {};

TEST_P(BindingGuardContext, RaisedErrorIsNotChainedToTheHandledException) {
  const OwnedRef function = OwnedRef::consuming(PyCFunction_New(GetParam().method, nullptr));
  ASSERT_TRUE(function);
  ASSERT_EQ(PyDict_SetItemString(globals_.get(), "fail", function.get()), 0);
  // Python unbinds `error` at the end of its except clause, so the message and the context are
  // saved as strings inside it.
  const OwnedRef done = run("try:\n"
                            "    raise KeyError('handled')\n"
                            "except KeyError:\n"
                            "    try:\n"
                            "        fail()\n"
                            "    except ValueError as error:\n"
                            "        message = str(error)\n"
                            "        context = repr(error.__context__)\n");
  // If the script fails, for example because fail() raised another type, the text of that
  // exception explains why.
  ASSERT_TRUE(done) << text_of(take_pending_exception().value.get());
  EXPECT_EQ(text_of(global("message")), "from native code");
  EXPECT_EQ(text_of(global("context")), GetParam().context);
}

const ContextCase context_cases[] = {
    {"LazyError", &guarded_lazy_method, "None"},
    {"FetchedError", &guarded_fetched_method, "None"},
    // Shows that the check above would see a chained exception.
    {"SetStringControl", &set_string_method, "KeyError('handled')"},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingGuardContext, ::testing::ValuesIn(context_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither body needs a return statement, because the functions they call are [[noreturn]]. The
// Outcome return type lets both fit the function pointer in FailureCase.
Outcome raise_with_text() { raise_failure("broken invariant"); }
Outcome raise_without_text() { raise_failure_without_text(); }

// The two texts differ only for a failure without text: the exception then gets the short wording
// and the report line the longer one.
struct FailureCase {
  const char* name;
  Outcome (*body)();
  const char* message;   // of the InternalFailureException raised
  const char* reported;  // in the report line
};

class BindingGuardFailure : public EmbeddedPython,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BindingGuardFailure, BecomesAnInternalFailureException) {
  // The guarded call runs inside the capture because the report is written when the failure is
  // raised, before the guard catches it.
  const std::string reported =
      capture_standard_error([body = GetParam().body] { EXPECT_EQ(run_guarded(-1, body), -1); });
  const PendingException pending = take_pending_exception();
  EXPECT_EQ(pending.type.get(), internal_failure_type());
  EXPECT_EQ(only_argument(pending), GetParam().message);
  EXPECT_FALSE(pending.traceback);
  // Looks for a substring, since the source location varies and the note about stack traces
  // follows only the first report of the process. The closing quote in the pattern makes the whole
  // text count, not just its beginning.
  EXPECT_PRED_FORMAT2(IsSubstring,
                      std::string("internal failure in thread '<unnamed>': '") +
                          GetParam().reported + "', ",
                      reported);
}

const FailureCase failure_cases[] = {
    {"WithText", raise_with_text, "broken invariant", "broken invariant"},
    {"WithoutText", raise_without_text, "native code failed",
     "native code failed without a message"},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingGuardFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each test holds one watched object in the guard's temporaries. The count of references to it
// is taken from where the test began, and must be back to zero when the test ends.
class BindingGuardTemporaries : public EmbeddedPython {
 protected:
  void SetUp() override {
    EmbeddedPython::SetUp();
    watched_ = OwnedRef::consuming(PyList_New(0));
    ASSERT_TRUE(watched_);
    // Read once watched_ holds its own reference, so added() starts at zero. With a new list
    // before_ is 1; one held temporary raises the count to 2, and added() gives 1.
    before_ = Py_REFCNT(watched_.get());
  }

  void TearDown() override {
    // Checked while watched_ still keeps the object alive, as its reference count could not be
    // read otherwise.
    EXPECT_EQ(added(), 0) << "the guard did not release every temporary";
    EmbeddedPython::TearDown();
  }

  // References to the watched object taken since the test began.
  Py_ssize_t added() const { return Py_REFCNT(watched_.get()) - before_; }

  OwnedRef watched_;
  Py_ssize_t before_ = 0;
};

// Records what `count` gives at the moment the error is raised.
template <class Count>
class CountAtRaise final : public ArgumentMaker {
 public:
  // seen_ refers to a variable of the test, so the maker must be gone before that variable is.
  CountAtRaise(Count count, Py_ssize_t& seen) : count_(count), seen_(seen) {}

  OwnedRef make() override {
    seen_ = count_();
    return OwnedRef::consuming(PyUnicode_FromString("refused"));
  }

 private:
  Count count_;
  Py_ssize_t& seen_;
};

TEST_F(BindingGuardTemporaries, AreReleasedOnlyAfterTheErrorIsRaised) {
  Py_ssize_t at_raise = 0;
  const auto count = [this] { return added(); };
  EXPECT_EQ(run_guarded(-1,
                        [&](Temporaries& temporaries) -> Outcome {
                          temporaries.hold(watched_.get());
                          return Unexpected(PythonError::lazy(
                              value_error_type,
                              std::make_unique<CountAtRaise<decltype(count)>>(count, at_raise)));
                        }),
            -1);
  // A count of 1 shows that the temporary was still held when make() ran. Zero would mean that it
  // was released too early or that make() was never called.
  EXPECT_EQ(at_raise, 1);
  EXPECT_EQ(take_pending_exception().type.get(), PyExc_ValueError);
}

TEST_F(BindingGuardTemporaries, HoldsUpToCapacityAndReleasesOnReturn) {
  Py_ssize_t while_held = 0;
  EXPECT_EQ(run_guarded(-1,
                        [&](Temporaries& temporaries) -> Outcome {
                          // The same object goes into each slot, and each hold adds one reference
                          // to it.
                          for (std::size_t i = 0; i < Temporaries::capacity; ++i) {
                            temporaries.hold(watched_.get());
                          }
                          // Counted inside the body, because the references are already gone when
                          // run_guarded returns.
                          while_held = added();
                          return 7;
                        }),
            7);
  EXPECT_EQ(while_held, static_cast<Py_ssize_t>(Temporaries::capacity));
}

TEST_F(BindingGuardTemporaries, HoldingBeyondCapacityFailsAndReleasesWhatWasHeld) {
  const std::string reported = capture_standard_error([&] {
    EXPECT_EQ(run_guarded(-1,
                          [&](Temporaries& temporaries) -> Outcome {
                            // The <= asks for one hold more than there is room for. That last hold
                            // raises the failure, so the return below is not reached; TearDown
                            // then checks that the earlier references were released.
                            for (std::size_t i = 0; i <= Temporaries::capacity; ++i) {
                              temporaries.hold(watched_.get());
                            }
                            return 7;
                          }),
              -1);
  });
  const PendingException pending = take_pending_exception();
  EXPECT_EQ(pending.type.get(), internal_failure_type());
  EXPECT_EQ(only_argument(pending),
            "an entry point held more temporary references than it has room for");
  // The location in the report is that of the raise inside the guard's own source file, not of the
  // call in this test.
  EXPECT_PRED_FORMAT2(IsSubstring, "src/binding/guard.cpp:", reported);
}

Outcome throw_runtime_error() { throw std::runtime_error("foreign"); }
Outcome throw_bad_alloc() { throw std::bad_alloc(); }
// An int does not derive from std::exception, so only a handler for any type can catch it.
Outcome throw_int() { throw 7; }

struct ForeignCase {
  const char* name;
  Outcome (*body)();
  const char* notice;
};

class BindingGuardDeathTest : public ::testing::TestWithParam<ForeignCase> {};

// The pattern is anchored at both ends, so the notice must be all that is written: a foreign
// exception gets no internal failure report before the process ends.
TEST_P(BindingGuardDeathTest, ForeignExceptionEndsTheProcess) {
  EXPECT_DEATH(run_guarded(-1, GetParam().body),
               "^" + regex_escape(std::string(GetParam().notice) + "\n") + "$");
}

const ForeignCase foreign_cases[] = {
    {"RuntimeError", throw_runtime_error,
     "fatal: an unexpected native exception reached a Python entry point"},
    {"NotAnExceptionClass", throw_int,
     "fatal: an unexpected native exception reached a Python entry point"},
    // Nothing of the module throws it (its allocations end the process instead), so it has no
    // notice of its own.
    {"BadAlloc", throw_bad_alloc,
     "fatal: an unexpected native exception reached a Python entry point"},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingGuardDeathTest, ::testing::ValuesIn(foreign_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvanix
