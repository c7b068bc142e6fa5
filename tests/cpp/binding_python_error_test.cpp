/*
 * Follows a PythonError in both directions, from the interpreter's pending exception through
 * fetch_python_error and back through restore_python_error, and also checks debug_text,
 * api_call_failed and failures that return through Python code. The tests put a known exception in
 * place or describe one lazily, call the function concerned, then read back the pending exception,
 * sys.last_value or the captured standard error. Fetching an exception of exactly the internal
 * failure type throws instead of returning. The continuation fixture catches that failure itself
 * and has to take it out of the in-flight count, as a guard would.
 */
#include "binding/python_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/python_failures.hpp"
#include "support/internal_failure.hpp"
#include "catch_failure.hpp"
#include "embedded_python.hpp"

namespace quorvanix {
namespace {

using ::testing::IsSubstring;
using testing::capture_standard_error;
using testing::catch_failure;
using testing::EmbeddedPython;
using testing::PendingException;
using testing::take_pending_exception;
using testing::text_of;
using testing::value_error_type;

using BindingPythonError = EmbeddedPython;

TEST_F(BindingPythonError, FetchingWithNothingPendingGivesALazySystemError) {
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  PythonError error = fetch_python_error();
  // A null fetched type marks the error as lazily described: nothing was taken from the
  // interpreter, and the SystemError comes into being when the error is restored.
  EXPECT_EQ(error.fetched_type(), nullptr);
  restore_python_error(std::move(error));

  const PendingException pending = take_pending_exception();
  EXPECT_EQ(pending.type.get(), PyExc_SystemError);
  EXPECT_EQ(text_of(pending.value.get()), "attempted to fetch exception but none was set");
  EXPECT_FALSE(pending.traceback);
}

// What the argument maker of a lazily described error went through.
struct MakerLog {
  // Kept outside the maker, because restoring the error destroys the maker and the test reads the
  // log afterwards.
  int made = 0;
  bool dropped = false;
};

class CountingMaker final : public ArgumentMaker {
 public:
  explicit CountingMaker(MakerLog& log) : log_(log) {}
  // Shows when the owner of the maker lets go of it, even if make() was never called.
  ~CountingMaker() override { log_.dropped = true; }

  OwnedRef make() override {
    ++log_.made;
    return OwnedRef::consuming(PyUnicode_FromString("made by the maker"));
  }

 private:
  MakerLog& log_;
};

PyObject* int_class() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
PyObject* int_instance() {
  // Made at the first call, when the interpreter is already running, and kept for the rest of the
  // process. Callers get a borrowed reference.
  static PyObject* const value = PyLong_FromLong(1000);
  return value;
}
PyObject* exception_instance() {
  // An instance of an exception class, which a Python raise statement would accept but which is
  // not itself a class.
  static PyObject* const value = PyObject_CallNoArgs(PyExc_ValueError);
  return value;
}
PyObject* type_error_class() { return PyExc_TypeError; }

// Types are stored as accessor functions, not objects, because the table is built before main has
// started the interpreter. `makes` is the expected number of make() calls: none for a type that is
// refused.
struct LazyRestoreCase {
  const char* name;
  ExceptionTypeAccessor type;
  ExceptionTypeAccessor raised_type;
  const char* message;
  int makes;
};

class BindingLazyRestore : public EmbeddedPython,
                           public ::testing::WithParamInterface<LazyRestoreCase> {};

TEST_P(BindingLazyRestore, RaisesTheDescribedTypeOnlyForAnExceptionClass) {
  const LazyRestoreCase& test = GetParam();
  ASSERT_NE(test.type(), nullptr);
  MakerLog log;
  restore_python_error(PythonError::lazy(test.type, std::make_unique<CountingMaker>(log)));

  EXPECT_EQ(log.made, test.makes);
  // The maker has to be destroyed on both paths, also when the type is refused and no argument was
  // made.
  EXPECT_TRUE(log.dropped);
  const PendingException pending = take_pending_exception();
  EXPECT_EQ(pending.type.get(), test.raised_type());
  EXPECT_EQ(text_of(pending.value.get()), test.message);
  EXPECT_FALSE(pending.traceback);
}

const LazyRestoreCase lazy_restore_cases[] = {
    {"ExceptionClass", value_error_type, value_error_type, "made by the maker", 1},
    {"ClassNotDerivedFromBaseException", int_class, type_error_class,
     "exceptions must derive from BaseException", 0},
    {"IntObject", int_instance, type_error_class, "exceptions must derive from BaseException", 0},
    {"ExceptionInstance", exception_instance, type_error_class,
     "exceptions must derive from BaseException", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingLazyRestore, ::testing::ValuesIn(lazy_restore_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// make_pending must leave an exception pending; the test fetches it straight away.
struct FetchedRestoreCase {
  const char* name;
  void (*make_pending)(PyObject* globals);
  bool has_traceback;
};

void raise_in_python(PyObject* globals) {
  // The script raises, so the result is null; what matters is the exception it leaves pending,
  // with a traceback through fail().
  OwnedRef result = OwnedRef::consuming(
      PyRun_String("def fail():\n    raise ValueError('x')\nfail()\n", Py_file_input, globals,
                   globals));
}

// The value stays a str: the interpreter has not made the exception instance yet.
void restore_unnormalised(PyObject*) {
  // PyErr_Restore takes over the references passed to it. ValueError is a borrowed global, so it
  // needs a new reference to give away, while the new str already comes with one.
  PyErr_Restore(OwnedRef::owning(PyExc_ValueError).relinquish_ownership(),
                PyUnicode_FromString("x"), nullptr);
}

class BindingFetchedRestore : public EmbeddedPython,
                              public ::testing::WithParamInterface<FetchedRestoreCase> {};

TEST_P(BindingFetchedRestore, FetchedErrorIsRestoredUnchanged) {
  GetParam().make_pending(globals_.get());
  PyObject *type, *value, *traceback;
  // Fetches with the plain API first, to learn which objects are pending; they are put back below
  // before the functions under test run.
  PyErr_Fetch(&type, &value, &traceback);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(traceback != nullptr, GetParam().has_traceback);
  // Kept alive here so that the identities compared below cannot be reused.
  const OwnedRef kept_type = OwnedRef::owning(type);
  const OwnedRef kept_value = OwnedRef::owning(value);
  const OwnedRef kept_traceback = OwnedRef::owning(traceback);
  // This gives away the references that PyErr_Fetch handed over. From here on the kept_ references
  // keep the raw pointers valid.
  PyErr_Restore(type, value, traceback);

  PythonError error = fetch_python_error();
  // Fetching must also clear the interpreter's error indicator, not just copy what it holds.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_EQ(error.fetched_type(), type);
  restore_python_error(std::move(error));

  PyObject *restored_type, *restored_value, *restored_traceback;
  PyErr_Fetch(&restored_type, &restored_value, &restored_traceback);
  // The second fetch hands over references again; these owners release them when the test ends.
  const OwnedRef owned_type = OwnedRef::consuming(restored_type);
  const OwnedRef owned_value = OwnedRef::consuming(restored_value);
  const OwnedRef owned_traceback = OwnedRef::consuming(restored_traceback);
  // Compares identities: the same type, value and traceback objects must come back, not equal
  // copies.
  EXPECT_EQ(restored_type, type);
  EXPECT_EQ(restored_value, value);
  EXPECT_EQ(restored_traceback, traceback);
}

const FetchedRestoreCase fetched_restore_cases[] = {
    {"RaisedInPython", raise_in_python, true},
    {"Unnormalised", restore_unnormalised, false},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingFetchedRestore, ::testing::ValuesIn(fetched_restore_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindingPythonError, DebugTextOfALazyErrorShowsItsInstance) {
  PythonError error = PythonError::lazy(value_error_type, "x");
  EXPECT_EQ(debug_text(error),
            "PythonError { type: <class 'ValueError'>, value: ValueError('x'), traceback: None }");
}

TEST_F(BindingPythonError, DebugTextShowsTheTraceback) {
  // The script raises, so run() gives nothing and leaves the exception pending for the fetch.
  ASSERT_FALSE(run("def fail():\n    raise ValueError('x')\nfail()\n"));
  PythonError error = fetch_python_error();
  const std::string text{std::string_view(debug_text(error))};
  // Stops right before the address, which differs from run to run; the end of the text is checked
  // separately.
  const std::string head =
      "PythonError { type: <class 'ValueError'>, value: ValueError('x'), traceback: "
      "<traceback object at 0x";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "> }") << text;
}

struct DebugTextCase {
  const char* name;
  const char* instance;  // An expression that makes the exception instance.
  const char* text;
};

class BindingDebugText : public EmbeddedPython,
                         public ::testing::WithParamInterface<DebugTextCase> {
 protected:
  void SetUp() override {
    EmbeddedPython::SetUp();
    ASSERT_TRUE(run("class BadRepr(Exception):\n"
                    "    def __repr__(self):\n"
                    "        raise RuntimeError('repr refused')\n"
                    "class BadMeta(type):\n"
                    "    def __repr__(cls):\n"
                    "        raise RuntimeError('repr refused')\n"
                    "class BadTypeRepr(Exception, metaclass=BadMeta):\n"
                    "    pass\n"
                    "class SurrogateRepr(Exception):\n"
                    "    def __repr__(self):\n"
                    "        return 'a\\udc80b'\n"));
  }
};

TEST_P(BindingDebugText, ShowsTheFieldsUpToTheFirstFailingRepr) {
  OwnedRef instance = eval(GetParam().instance);
  ASSERT_TRUE(instance);
  // Read in a statement of its own because the call below moves from instance, and the order in
  // which function arguments are evaluated is unspecified.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(instance.get()));
  PythonError error =
      PythonError::fetched(OwnedRef::owning(type), std::move(instance), OwnedRef());
  EXPECT_EQ(debug_text(error), GetParam().text);
}

// Where a repr fails, the expected text simply stops, without the closing brace. U+DC80 is encoded
// as ED B2 80: after ED a second byte may only be 80 to 9F, so ED is replaced alone, and B2 and 80
// cannot start a sequence, which makes three replacements. The literal is split before the b
// because a hex escape would otherwise take it in as another digit.
const DebugTextCase debug_text_cases[] = {
    {"Plain", "KeyError('k')",
     "PythonError { type: <class 'KeyError'>, value: KeyError('k'), traceback: None }"},
    {"InstanceReprRaises", "BadRepr()",
     "PythonError { type: <class 'binding_test.BadRepr'>, value: "},
    {"TypeReprRaises", "BadTypeRepr()", "PythonError { type: "},
    // The lone surrogate is encoded as three bytes, each of them a maximal ill-formed subpart.
    {"LoneSurrogate", "SurrogateRepr()",
     "PythonError { type: <class 'binding_test.SurrogateRepr'>, value: "
     "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b, traceback: None }"},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingDebugText, ::testing::ValuesIn(debug_text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class BindingApiCallFailed : public EmbeddedPython {
 protected:
  void SetUp() override {
    EmbeddedPython::SetUp();
    // A null value removes the attribute, so that a last_value found later was set by the test
    // itself.
    ASSERT_EQ(PySys_SetObject("last_value", nullptr), 0);
  }
};

TEST_F(BindingApiCallFailed, PrintsThePendingExceptionAndFails) {
  OwnedRef value = eval("ValueError('pending')");
  ASSERT_TRUE(value);
  // Sets the exception with its own reference; value stays owned here so that its identity can be
  // compared below.
  PyErr_SetObject(PyExc_ValueError, value.get());

  std::optional<InternalFailure> failure;
  const std::string printed =
      capture_standard_error([&] { failure = catch_failure([] { api_call_failed(); }); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "Python API call failed");
  // Printing an exception can also store it in sys.last_value. Finding the very same instance
  // there shows that the interpreter printed the pending exception.
  EXPECT_EQ(PySys_GetObject("last_value"), value.get());
  // With a start position of 0, rfind can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(printed.rfind("ValueError: pending\n", 0), 0U) << printed;
  // The leading newline requires the report to start on a new line after the printed exception,
  // which gives the order of the two.
  EXPECT_PRED_FORMAT2(IsSubstring,
                      "\ninternal failure in thread '<unnamed>': 'Python API call failed', "
                      "src/binding/python_failures.cpp:",
                      printed);
}

TEST_F(BindingApiCallFailed, WithNothingPendingOnlyFails) {
  std::optional<InternalFailure> failure;
  const std::string printed =
      capture_standard_error([&] { failure = catch_failure([] { api_call_failed(); }); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "Python API call failed");
  // Still unset, so no exception was printed; the report is the first thing written.
  EXPECT_EQ(PySys_GetObject("last_value"), nullptr);
  EXPECT_EQ(printed.rfind("internal failure in thread '<unnamed>': 'Python API call failed', ", 0),
            0U)
      << printed;
}

// Its name, bases and docstring are what Python code sees: the Python suite checks them.
TEST_F(BindingPythonError, InternalFailureTypeIsMadeOnce) {
  PyObject* type = internal_failure_type();
  ASSERT_TRUE(PyExceptionClass_Check(type));
  // Callers recognise the type by comparing pointers, so later calls must give the same object.
  EXPECT_EQ(internal_failure_type(), type);
}

// An InternalFailureException pending in the interpreter is a failure of this module coming back
// through Python code; fetching it continues the failure instead of giving an error value.
constexpr const char* continuation_notice =
    "continuing an internal failure whose exception was fetched from Python code\n"
    "Python stack trace below:\n";

struct ContinuationCase {
  const char* name;
  const char* value;  // An expression for the fetched value; null for none.
  const char* message;
};

class BindingContinuation : public EmbeddedPython {
 protected:
  void SetUp() override {
    EmbeddedPython::SetUp();
    // Lets the scripts and the table's expressions name the exception type, which is otherwise
    // reached only from C++.
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "InternalFailureException",
                                   internal_failure_type()),
              0);
    ASSERT_TRUE(run("class Text(str):\n    pass\n"));
    ASSERT_EQ(PySys_SetObject("last_value", nullptr), 0);
  }

  // Fetches the pending exception, which must continue a failure: gives the continued failure and
  // what was written to standard error meanwhile.
  std::pair<std::optional<InternalFailure>, std::string> fetch_continued() {
    std::optional<InternalFailure> failure;
    const std::string printed = capture_standard_error([&] {
      try {
        // If this returns normally, failure stays empty and the caller's assertion says that
        // nothing was continued.
        PythonError error = fetch_python_error();
      } catch (const InternalFailure& continued) {
        // Must be read before failure_caught, which lowers the count again.
        in_flight_when_caught_ = failures_in_flight();
        // Without this the count would stay at 1 on this thread, and the next raise_failure would
        // make it 2 and end the process as a double failure.
        failure_caught();
        // Copied, because the caught exception object does not outlive the handler.
        failure = continued;
      }
    });
    return {std::move(failure), printed};
  }

  unsigned in_flight_when_caught_ = 0;
};

class BindingContinuationTable : public BindingContinuation,
                                 public ::testing::WithParamInterface<ContinuationCase> {};

TEST_P(BindingContinuationTable, ContinuesTheFailureWithoutASecondReport) {
  OwnedRef value;
  if (GetParam().value != nullptr) {
    value = eval(GetParam().value);
    ASSERT_TRUE(value);
  }
  // PyErr_Restore takes over both references, so they are relinquished here; in the NoValue case
  // there is no value to pass on.
  PyErr_Restore(OwnedRef::owning(internal_failure_type()).relinquish_ownership(),
                value.relinquish_ownership(), nullptr);

  const auto [failure, printed] = fetch_continued();
  ASSERT_TRUE(failure) << "no failure was continued";
  EXPECT_EQ(failure->text(), GetParam().message);
  // Exactly one: continuing the failure counts it in flight once, although it is not reported
  // again.
  EXPECT_EQ(in_flight_when_caught_, 1U);
  // The notice, then what the interpreter prints of the exception; no report line.
  EXPECT_EQ(printed.rfind(continuation_notice, 0), 0U) << printed;
  EXPECT_PRED_FORMAT2(IsSubstring, "native_runtime.InternalFailureException", printed);
  EXPECT_EQ(printed.find("internal failure in thread"), std::string::npos) << printed;
  // Unlike in api_call_failed, printing the exception here must leave sys.last_value alone.
  EXPECT_EQ(PySys_GetObject("last_value"), nullptr);
}

// The message survives only when the value is a str, or of a subclass, that can be encoded as
// UTF-8. A lone surrogate cannot, and here it is not repaired as in the debug text: the fixed
// message takes its place.
const ContinuationCase continuation_cases[] = {
    {"Str", "'came back'", "came back"},
    {"StrSubclass", "Text('came back as a subclass')", "came back as a subclass"},
    {"ExceptionInstance", "InternalFailureException('in the instance')",
     "an internal failure came back from Python code without a message"},
    {"NoValue", nullptr, "an internal failure came back from Python code without a message"},
    {"LoneSurrogate", "'lone \\udc80 surrogate'",
     "an internal failure came back from Python code without a message"},
    {"NotAString", "42", "an internal failure came back from Python code without a message"},
};

INSTANTIATE_TEST_SUITE_P(Table, BindingContinuationTable, ::testing::ValuesIn(continuation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Python code that raises the exception always leaves an instance, so the message is lost.
TEST_F(BindingContinuation, RaisedInPythonPrintsItsTraceback) {
  ASSERT_FALSE(run("def fail():\n"
                   "    raise InternalFailureException('raised in Python')\n"
                   "fail()\n"));

  const auto [failure, printed] = fetch_continued();
  ASSERT_TRUE(failure) << "no failure was continued";
  EXPECT_EQ(failure->text(), "an internal failure came back from Python code without a message");
  // The exception went through Python frames this time, so a traceback must come directly after
  // the notice.
  EXPECT_EQ(printed.rfind(std::string(continuation_notice) + "Traceback (most recent call last):\n",
                          0),
            0U)
      << printed;
  EXPECT_PRED_FORMAT2(IsSubstring,
                      "native_runtime.InternalFailureException: raised in Python\n", printed);
  EXPECT_EQ(printed.find("internal failure in thread"), std::string::npos) << printed;
}

TEST_F(BindingPythonError, SubclassOfTheInternalFailureTypeIsFetchedLikeAnyOther) {
  // PyErr_NewException requires a dotted name, from which it takes the module and the class name.
  const OwnedRef subclass = OwnedRef::consuming(
      PyErr_NewException("binding_test.Derived", internal_failure_type(), nullptr));
  ASSERT_TRUE(subclass);
  PyErr_SetString(subclass.get(), "derived");

  std::optional<PythonError> error;
  const std::string printed = capture_standard_error([&] { error.emplace(fetch_python_error()); });
  // Nothing may be written: the match is on the exact type, so a subclass causes neither the
  // notice nor a continued failure.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(error->fetched_type(), subclass.get());
}

}  // namespace
}  // namespace quorvanix
