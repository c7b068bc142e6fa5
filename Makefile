# `make test` sets everything up on a fresh machine and runs every test; `make demo` runs the
# example. PYTHON=/path/to/python3.10 overrides the interpreter that is looked for.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/test
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: test test-cpp test-python install demo clean

test: test-cpp test-python

$(VENV)/.ready: requirements/test.txt tools/find-python
	@python=$$(tools/find-python) && echo "using $$python" && "$$python" -m venv --clear $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements/test.txt
	@touch $@

.gtest-ready: tools/ensure-gtest
	tools/ensure-gtest
	@touch $@

$(BUILD)/CMakeCache.txt: $(VENV)/.ready .gtest-ready
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANIX_WERROR=ON -DQUORVANIX_TESTS=ON \
	  -DQUORVANIX_MODULE=ON -DPython_EXECUTABLE=$(abspath $(VPY))

test-cpp: $(BUILD)/CMakeCache.txt
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Installs the package into the venv the way a user would, warnings as errors.
install: $(VENV)/.ready
	$(VPY) -m pip install -q --no-build-isolation -C cmake.define.QUORVANIX_WERROR=ON \
	  -C build-dir=build/wheel .

test-python: install
	$(VPY) -m pytest -q tests/python

demo: install
	$(VPY) examples/shared_quota.py

clean:
	rm -rf build $(VENV) .gtest-ready
