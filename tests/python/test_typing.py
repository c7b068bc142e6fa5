"""The stub that ships with the module: installed where type checkers look, and no wider than the
module. stubtest passes over dunder names such as __version__ and cannot see the constructor's
parameters (the type exposes no signature), so those are compared here."""

import ast
import importlib.metadata

import pytest

import quorvanix
from quorvanix import Semaphore

STUB = "quorvanix-stubs/__init__.pyi"


@pytest.fixture(scope="module")
def stub_tree():
    files = importlib.metadata.files("quorvanix") or []
    shipped = [path for path in files if path.as_posix() == STUB]
    assert shipped, f"the installed distribution lists no {STUB}"
    return ast.parse(shipped[0].locate().read_text(encoding="utf-8"))


def names_bound(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
    return names


def stub_class(tree, name):
    (found,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == name]
    return found


class TestStub:
    def test_declares_exactly_the_module_names(self, stub_tree):
        declared = names_bound(stub_tree.body)
        assert declared == {"Semaphore", "__all__"}
        assert declared <= set(vars(quorvanix))

    def test_all_matches_the_module(self, stub_tree):
        (assigned,) = [
            node.value
            for node in stub_tree.body
            if isinstance(node, ast.Assign) and "__all__" in names_bound([node])
        ]
        assert ast.literal_eval(assigned) == quorvanix.__all__

    def test_semaphore_declares_its_constructor_and_calc_delay_only(self, stub_tree):
        declared = names_bound(stub_class(stub_tree, "Semaphore").body)
        assert declared == {"__new__", "calc_delay"}
        assert declared <= set(vars(Semaphore))

    def test_constructor_parameters_are_positional_or_keyword(self, stub_tree):
        (new,) = [
            node
            for node in stub_class(stub_tree, "Semaphore").body
            if isinstance(node, ast.FunctionDef) and node.name == "__new__"
        ]
        arguments = new.args
        assert [a.arg for a in arguments.args] == ["cls", "access_times", "per_period"]
        assert not arguments.posonlyargs and not arguments.kwonlyargs
        assert arguments.vararg is None and arguments.kwarg is None
