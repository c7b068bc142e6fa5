import gc
import importlib
import itertools
import os
import subprocess
import sys
import sysconfig
import weakref
from datetime import timedelta

import pytest
from leak_check import assert_steady

import quorvanix
from quorvanix import Semaphore

# What the import machinery sets on every extension module; the module adds the rest.
INTERPRETER_GIVEN = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


class TestModuleShape:
    def test_attributes_are_exactly_semaphore_and_all(self):
        assert set(vars(quorvanix)) == INTERPRETER_GIVEN | {"Semaphore", "__all__"}

    def test_all_lists_semaphore_alone(self):
        assert type(quorvanix.__all__) is list
        assert quorvanix.__all__ == ["Semaphore"]

    def test_doc_is_empty_string(self):
        assert quorvanix.__doc__ == ""

    @pytest.mark.parametrize(
        "name",
        ["DeltaIsNegativeError", "ExcessVerbosityError", "InternalFailureException", "__version__"],
    )
    def test_has_no_attribute(self, name):
        assert not hasattr(quorvanix, name)

    def test_star_import_gives_semaphore_alone(self):
        namespace = {}
        exec("from quorvanix import *", namespace)
        assert set(namespace) - {"__builtins__"} == {"Semaphore"}
        assert namespace["Semaphore"] is Semaphore


FREE_THREADED = sysconfig.get_config_var("Py_GIL_DISABLED") == 1


@pytest.mark.skipif(not FREE_THREADED, reason="the interpreter has a global lock in any case")
def test_import_leaves_the_global_lock_off():
    """The module declares that it needs no global interpreter lock; an import of one that does
    not turns the lock on for the whole process, with a RuntimeWarning."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    done = subprocess.run(
        [
            sys.executable,
            "-W",
            "error::RuntimeWarning",
            "-c",
            "import sys, quorvanix; print(sys._is_gil_enabled())",
        ],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")


class TestReimport:
    def test_new_module_object_same_type_object(self, monkeypatch):
        first = sys.modules["quorvanix"]
        # monkeypatch puts the first module back into sys.modules afterwards.
        monkeypatch.delitem(sys.modules, "quorvanix")
        second = importlib.import_module("quorvanix")
        assert second is not first
        # A copied module dictionary would share the list: a new one means initialisation ran again.
        assert second.__all__ is not first.__all__
        assert second.__all__ == ["Semaphore"]
        assert second.Semaphore is first.Semaphore
        assert second.Semaphore(1, timedelta(seconds=1)).calc_delay() == 0.0


class TestSemaphoreType:
    @pytest.mark.parametrize(
        "attribute, expected",
        [
            ("__module__", "builtins"),
            ("__name__", "Semaphore"),
            ("__qualname__", "Semaphore"),
            ("__doc__", None),
            ("__text_signature__", None),
        ],
    )
    def test_type_attribute(self, attribute, expected):
        assert getattr(Semaphore, attribute) == expected

    def test_calc_delay_has_no_doc(self):
        assert Semaphore.calc_delay.__doc__ is None

    @pytest.mark.skipif(
        sys.version_info >= (3, 13),
        reason="the interpreter derives '($self, /)' for every method without arguments, which "
        "hides whether the method declares a signature of its own",
    )
    def test_calc_delay_declares_no_text_signature(self):
        assert Semaphore.calc_delay.__text_signature__ is None

    def test_class_dictionary_holds_calc_delay_and_constructor_only(self):
        assert set(vars(Semaphore)) == {"__doc__", "__module__", "__new__", "calc_delay"}

    def test_cannot_be_subclassed(self):
        with pytest.raises(TypeError) as raised:

            class Derived(Semaphore):
                pass

        assert str(raised.value) == "type 'builtins.Semaphore' is not an acceptable base type"

    def test_instance_refuses_new_attribute(self, one_second):
        with pytest.raises(AttributeError):
            Semaphore(1, one_second).anything = 1

    def test_instance_refuses_weak_reference(self, one_second):
        with pytest.raises(TypeError, match="cannot create weak reference"):
            weakref.ref(Semaphore(1, one_second))

    def test_instance_not_tracked_by_cycle_collector(self, one_second):
        assert not gc.is_tracked(Semaphore(1, one_second))

    def test_instance_size(self, one_second):
        # The object header (16 bytes, 32 on a free-threaded build), the borrow flag and the
        # core's handle.
        size = object.__basicsize__ + 16
        assert size == (48 if FREE_THREADED else 32)
        assert Semaphore.__basicsize__ == size
        assert Semaphore.__itemsize__ == 0
        assert sys.getsizeof(Semaphore(1, one_second)) == size

    def test_instances_leave_type_reference_count_unchanged(self, one_second):
        counts = itertools.count()

        def make_and_refuse():
            n = next(counts)
            Semaphore(n, one_second).calc_delay()
            with pytest.raises(ValueError):
                Semaphore(n, timedelta(0))
            with pytest.raises(TypeError):
                Semaphore(n, n)

        assert_steady(make_and_refuse, [Semaphore, one_second])
