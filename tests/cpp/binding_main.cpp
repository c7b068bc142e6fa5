// The binding tests share one interpreter embedded in this binary, started before the first test
// and finalised after the last. Listing the tests (as test discovery does) starts none.

#include <Python.h>
#include <gtest/gtest.h>

namespace {

class EmbeddedInterpreter final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without installing signal handlers: the tests, the death tests' children among them, keep
    // the dispositions the process started with.
    Py_InitializeEx(0);
  }
  void TearDown() override { EXPECT_EQ(Py_FinalizeEx(), 0); }
};

}  // namespace

int main(int argc, char** argv) {
  // Death tests run their statement in a child that executes this binary afresh instead of a fork
  // of the running test. The failure layer keeps process-wide state that the earlier tests of a
  // process change for good (the once-only stack-trace note, the stack-trace setting read at the
  // first report), and a fresh child sees that state as a new process does. Its interpreter is
  // started anew as well, rather than inherited in whatever state the parent left it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new EmbeddedInterpreter);
  return RUN_ALL_TESTS();
}
