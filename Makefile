# `make test` sets everything up on a fresh machine and runs every test, on the CPython that
# tools/find-python finds (PYTHON=/path/to/python3 chooses one).
SHELL := /bin/bash
define newline


endef
.SHELLFLAGS := -eu -o pipefail -c

# Every matrix_* variable from one run of tools/matrix.py. PYTHONS="3.11 arm64-glibc:3.13" narrows
# the rows that the matrix targets walk (words X.Y, KIND or KIND:X.Y).
PYTHONS ?=
$(eval $(subst ;,$(newline),$(shell python3 -S tools/matrix.py make --only "$(PYTHONS)")))
ifneq ($(.SHELLSTATUS),0)
$(error tools/matrix.py could not read the tables)
endif
# $(call rows,KIND,SHIPS): versions (KIND any: KIND/X.Y words); $(call the,SHIPS): one version.
rows = $(matrix_rows_$(1)_$(2))
the = $(matrix_the_$(1))
kind_of = $(firstword $(subst /, ,$(1)))
EMULATED_KINDS := $(matrix_emulated)
EMULATED_LAUNCHERS := $(EMULATED_KINDS:%=build/emulated/%/qemu-run)

VENV := .venvs/test
VPY := $(VENV)/bin/python
BUILD := build/test
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export PIP_DISABLE_PIP_VERSION_CHECK := 1
# $(call configure,VENV,PRESET,DIR) [-D...]: the venv's cmake and ninja, options from the preset.
configure = PATH="$(abspath $(1))/bin:$$PATH" $(1)/bin/cmake --preset $(2) -B $(3)

.PHONY: test test-cpp test-python install demo demo-shared clean

test: test-cpp test-python

# What apt installs for the tests: GoogleTest, and redis-server for the shared-quota tests.
.gtest-ready .redis-ready: .%-ready: tools/ensure
	tools/ensure $*
	@touch $@

$(BUILD)/CMakeCache.txt: $(VENV)/.ready .gtest-ready CMakePresets.json
	$(call configure,$(VENV),test,$(BUILD)) -DPython_EXECUTABLE=$(abspath $(VPY))

test-cpp: $(BUILD)/CMakeCache.txt
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

TEST_INSTALL := -m pip install -q --no-build-isolation -C cmake.define.QUORVANIX_WERROR=ON
# pytest-run-parallel stays out but for --parallel-threads runs: its "Collected 0 items to run in
# parallel" would read as if no test ran.
PYTEST := -m pytest -q -p no:run-parallel

install: $(VENV)/.ready
	@$(VPY) -c 'import platform; print("$(VENV): CPython", platform.python_version())'
	$(VPY) $(TEST_INSTALL) -C build-dir=build/wheel .

# QUORVANIX_REQUIRE_REDIS=1: a missing redis-server fails the shared-quota tests, not skips them.
test-python: install .redis-ready
	QUORVANIX_REQUIRE_REDIS=1 $(VPY) $(PYTEST) tests/python

WITH_SERVERS := PYTHONPATH=tests/servers

demo: install
	$(WITH_SERVERS) $(VPY) examples/shared_quota.py

demo-shared: install .redis-ready
	$(WITH_SERVERS) $(VPY) examples/shared_quota_redis.py

clean:
	rm -rf build $(VENV) .gtest-ready .redis-ready

# ---- bench: speed and memory figures (benchmarks/README.md) -------------------------------------
# A venv of its own, so that the peers measured never reach the test environment. BENCH_ARGS adds
# options of benchmarks/bench.py.
BENCH_VENV := .venvs/bench
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_OUT := build/bench
BENCH_CORE := build/bench-core
BENCH_ARGS ?=

.PHONY: bench bench-install bench-valgrind

$(BENCH_VENV)/.ready: requirements/bench.txt tools/find-python tools/make-venv
	tools/make-venv $(BENCH_VENV) <(grep -v '# peer$$' requirements/bench.txt)
	@for peer in $$(sed -n 's/ *# peer$$//p' requirements/bench.txt); do \
	  $(BENCH_PY) -m pip install -q "$$peer" \
	    || echo "note: $$peer did not install on this Python; its rows are left out"; \
	done
	@touch $@

bench-install: $(BENCH_VENV)/.ready
	$(BENCH_PY) -m pip install -q --no-build-isolation --force-reinstall --no-deps \
	  -C build-dir=build/bench-wheel -C cmake.build-type=Release .

$(BENCH_CORE)/CMakeCache.txt: $(BENCH_VENV)/.ready CMakePresets.json
	$(call configure,$(BENCH_VENV),bench-core,$(BENCH_CORE))

$(BENCH_OUT)/alloc_counter.so: benchmarks/alloc_counter.c
	@mkdir -p $(@D)
	$(CC) -O2 -shared -fPIC -o $@ $<

bench-valgrind:
	@tools/ensure valgrind || echo "note: no valgrind: no instruction counts"

bench: bench-install bench-valgrind $(BENCH_CORE)/CMakeCache.txt $(BENCH_OUT)/alloc_counter.so \
       bench-threads-install .redis-ready
	$(BENCH_VENV)/bin/cmake --build $(BENCH_CORE) --target core_bench -j 2
	$(BENCH_PY) benchmarks/bench.py all --out $(BENCH_OUT) --plot \
	  --core-bench $(BENCH_CORE)/benchmarks/core_bench --alloc-counter $(BENCH_OUT)/alloc_counter.so \
	  $(BENCH_ARGS)
	$(BENCH_THREADS_RUN)
	$(BENCH_SHARED_RUN)

# The threads table (benchmarks/threads.py) on the row that ships bench, its lock off and on.
BENCH_FT_PYTHON := $(call the,bench)
BENCH_FT_VENV := .venvs/bench-$(BENCH_FT_PYTHON)
BENCH_THREADS_ARGS ?=
BENCH_THREADS_RUN = $(BENCH_FT_VENV)/bin/python benchmarks/threads.py \
  --json $(BENCH_OUT)/threads.json $(BENCH_THREADS_ARGS)

.PHONY: bench-threads bench-threads-install

$(BENCH_FT_VENV)/.ready: requirements/bench-threads.txt tools/get-python tools/make-venv
	VENV_PYTHON_VERSION=$(BENCH_FT_PYTHON) tools/make-venv $(BENCH_FT_VENV) \
	  requirements/bench-threads.txt
	@touch $@

bench-threads-install: $(BENCH_FT_VENV)/.ready
	$(BENCH_FT_VENV)/bin/python -m pip install -q --no-build-isolation --force-reinstall --no-deps \
	  -C build-dir=build/bench-wheel-$(BENCH_FT_PYTHON) -C cmake.build-type=Release .

bench-threads: bench-threads-install
	$(BENCH_THREADS_RUN)

# ---- bench-shared: a quota shared through Redis (benchmarks/shared.py) --------------------------
# One run of interleaved rounds on two redis-servers of its own (tests/servers/local_redis.py), a
# Unix socket and TCP, started and stopped by the script: quorvanix_redis's forms beside PING, a
# trivial EVALSHA and the peers' Redis backends, from 1, 8 and 16 processes on one key and on 16,
# with the server's CPU and time per call, then MEMORY USAGE per quota and the goals table; about
# 5 minutes. BENCH_SHARED_ARGS adds options of shared.py (e.g. "--quick" or "--rounds 10").
BENCH_SHARED_ARGS ?=
BENCH_SHARED_RUN = @start=$$SECONDS; \
	$(WITH_SERVERS) $(BENCH_PY) benchmarks/shared.py --out build/bench-shared \
	  $(BENCH_SHARED_ARGS); \
	echo "make bench-shared: $$((SECONDS - start)) s"

.PHONY: bench-shared

bench-shared: bench-install .redis-ready
	$(BENCH_SHARED_RUN)

# ---- bench-field: requests against a service that counts strictly (benchmarks/README.md) -------
# BENCH_FIELD_ARGS adds options of benchmarks/field.py (e.g. "--host quiet", "--quick").
BENCH_FIELD_ARGS ?=

.PHONY: bench-field

bench-field: bench-install
	@start=$$SECONDS; \
	$(WITH_SERVERS) $(BENCH_PY) benchmarks/field.py --out build/bench-field --plot \
	  $(BENCH_FIELD_ARGS); \
	echo "make bench-field: $$((SECONDS - start)) s"

# ---- lint: every tool runs; the target fails if any found a fault -------------------------------
LINT_VENV := .venvs/lint
LINT_BUILD := build/lint
LINT_CXX := $(sort $(wildcard src/*/*.cpp src/*/*.hpp))

.PHONY: lint format-src

$(LINT_BUILD)/compile_commands.json: $(VENV)/.ready CMakeLists.txt cmake/module.cmake CMakePresets.json
	$(call configure,$(VENV),lint,$(LINT_BUILD)) -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	@touch $@

lint: $(LINT_VENV)/.ready $(LINT_BUILD)/compile_commands.json
	@status=0; \
	echo "ruff check"; $(LINT_VENV)/bin/ruff check . || status=1; \
	echo "includes (src/)"; $(LINT_VENV)/bin/python tools/check_includes.py || status=1; \
	echo "interpreter texts (README, docs/)"; $(LINT_VENV)/bin/python tools/pythons_table.py --check docs/platforms.md README.md || status=1; \
	echo "clang-format (src/)"; $(LINT_VENV)/bin/clang-format --dry-run --Werror $(LINT_CXX) || status=1; \
	echo "clang-tidy (src/)"; \
	$(LINT_VENV)/bin/clang-tidy -p $(LINT_BUILD) --quiet $(filter %.cpp,$(LINT_CXX)) || status=1; \
	exit $$status

format-src: $(LINT_VENV)/.ready
	$(LINT_VENV)/bin/clang-format -i $(LINT_CXX)

# ---- test-all: the Python suite on every amd64-glibc row that ships suite ----------------------
SUITE_PYTHONS := $(call rows,amd64-glibc,suite)
DEFAULT_PYTHON := $(call the,default)
OTHER_PYTHONS := $(filter-out $(DEFAULT_PYTHON),$(SUITE_PYTHONS))
OTHER_PYTHON_TESTS := $(addprefix test-python-,$(OTHER_PYTHONS))

.PHONY: test-all $(OTHER_PYTHON_TESTS)

test-all: $(if $(filter $(DEFAULT_PYTHON),$(SUITE_PYTHONS)),test-python) $(OTHER_PYTHON_TESTS)

$(OTHER_PYTHON_TESTS): test-python-%: .venvs/%/.ready
	@start=$$SECONDS; \
	.venvs/$*/bin/python $(TEST_INSTALL) -C build-dir=build/wheel-$* .; \
	status=0; .venvs/$*/bin/python $(PYTEST) tests/python || status=$$?; \
	echo "Python $*: built, installed and tested in $$((SECONDS - start)) s"; \
	exit $$status

# ---- test-free-threaded: the suite on the amd64-ft rows that ship suite, FT_THREADS at once ------
# A RuntimeWarning is the interpreter turning its lock back on for the module: an error.
FT_PYTHON_VERSIONS := $(call rows,amd64-ft,suite)
FT_THREADS ?= 4
FT_TESTS := $(addprefix test-free-threaded-,$(FT_PYTHON_VERSIONS))

.PHONY: test-free-threaded $(FT_TESTS)

test-free-threaded: $(FT_TESTS)

$(FT_TESTS): test-free-threaded-%: .venvs/%/.ready
	@start=$$SECONDS; \
	.venvs/$*/bin/python $(TEST_INSTALL) -C build-dir=build/wheel-$* .; \
	.venvs/$*/bin/python -W error::RuntimeWarning -m pytest -q -p no:cacheprovider \
	  --parallel-threads=$(FT_THREADS) tests/python; \
	echo "Python $*: built, installed and tested in $$((SECONDS - start)) s"

# ---- check-headers: the module alone against the headers of each row that ships headers --------
HEADER_CHECKS := $(addprefix check-headers-,$(call rows,any,headers))

.PHONY: check-headers $(HEADER_CHECKS)

check-headers: $(HEADER_CHECKS)

$(HEADER_CHECKS): check-headers-%: $(VENV)/.ready
	@start=$$SECONDS; \
	python=$$(tools/get-python $(matrix_get_python_$*)); \
	$(call configure,$(VENV),$(matrix_kind_$(call kind_of,$*)_preset),build/headers-$(*F)) \
	  -DPython_EXECUTABLE=$$python >/dev/null; \
	$(VENV)/bin/cmake --build build/headers-$(*F) --target quorvanix -j $(JOBS) >/dev/null; \
	echo "$(*F) ($(call kind_of,$*)): the module compiled against its headers by" \
	  "$(matrix_kind_$(call kind_of,$*)_preset) in $$((SECONDS - start)) s"

# ---- test-tsan: the row that ships tsan and the module, both built with ThreadSanitizer ----------
# Every run of that interpreter, pip's included, reads CPython's own suppressions.
TSAN_VENV := .venvs/tsan
TSAN_BUILD := build/tsan
TSAN_PYTHON := $(call the,tsan)
TSAN_THREADS ?= 4
TSAN_TESTS := tests/python/test_constructor.py tests/python/test_calc_delay.py \
  tests/python/test_stress.py::test_threads_on_one_semaphore_are_told_what_calls_one_after_another_are
tsan_suppressions = $$(tools/get-python $(TSAN_PYTHON) --tsan --suppressions)

.PHONY: test-tsan

test-tsan: $(TSAN_VENV)/.ready
	@start=$$SECONDS; \
	cxx=$$(tools/ensure clang); \
	export TSAN_OPTIONS="suppressions=$(tsan_suppressions)"; \
	$(TSAN_VENV)/bin/python $(TEST_INSTALL) -C cmake.build-type=RelWithDebInfo \
	  -C build-dir=$(TSAN_BUILD) -C cmake.define.CMAKE_CXX_COMPILER=$$cxx \
	  -C cmake.define.QUORVANIX_SANITIZE=thread .; \
	rm -rf $(TSAN_BUILD)/reports; mkdir -p $(TSAN_BUILD)/reports; \
	export TSAN_OPTIONS="$$TSAN_OPTIONS log_path=$(abspath $(TSAN_BUILD))/reports/tsan exitcode=0"; \
	$(TSAN_VENV)/bin/python -m pytest -q -p no:cacheprovider --parallel-threads=$(TSAN_THREADS) \
	  $(TSAN_TESTS); \
	$(TSAN_VENV)/bin/python tools/check/churn_threads.py; \
	$(TSAN_VENV)/bin/python tools/check/tsan_reports.py $(TSAN_BUILD)/reports/tsan; \
	echo "make test-tsan: $$((SECONDS - start)) s"

# ---- dist: the sdist and a wheel for each row that ships one; dist-check, JOBS emulated at once --
BUILD_VENV := .venvs/dist

.PHONY: wheels dist dist-check

wheels: $(BUILD_VENV)/.ready emulated-tools
	@start=$$SECONDS; \
	$(BUILD_VENV)/bin/python tools/build_wheels.py dist --only "$(PYTHONS)"; \
	$(BUILD_VENV)/bin/python -m twine check --strict dist/*; \
	$(BUILD_VENV)/bin/python tools/check_dist.py dist; \
	echo "make wheels: $$((SECONDS - start)) s"

dist: wheels

dist-check: wheels $(EMULATED_LAUNCHERS)
	python3 tools/check_wheels.py dist --jobs $(JOBS) --only "$(PYTHONS)"

# ---- emulated kinds: wheels and C++ tests for other architectures, run here under QEMU ----------
# A cpp row's glibc is the cross compiler's own, which linking libpython into the binding tests
# needs. Re-executed children (death tests) find the kind's launcher as their program.
CPP_EMULATED := $(addprefix test-cpp-emulated-,$(call rows,any,cpp))

.PHONY: emulated-tools test-cpp-emulated $(CPP_EMULATED)

emulated-tools:
	@tools/ensure $(foreach kind,$(EMULATED_KINDS),cross:$(matrix_kind_$(kind)_triplet))

# Static, so that no host loader reads a guest's LD_PRELOAD on the way.
$(EMULATED_LAUNCHERS): build/emulated/%/qemu-run: tools/emulated/qemu-run.c tools/kinds
	@mkdir -p $(@D)
	$(CC) -static -O2 -Wall -Wextra -Werror -DQUORVANIX_QEMU_CPU='"$(matrix_kind_$*_cpu)"' -o $@ $<

test-cpp-emulated: $(CPP_EMULATED)

$(CPP_EMULATED): test-cpp-emulated-%: $(VENV)/.ready .gtest-ready emulated-tools \
                 $(EMULATED_LAUNCHERS)
	@start=$$SECONDS; kind=$(call kind_of,$*); dir=build/emulated/$$kind/test; \
	root=$$(tools/get-python $(matrix_get_python_$*) --root); \
	$(call configure,$(VENV),$(matrix_kind_$(call kind_of,$*)_preset),$$dir) \
	  -DQUORVANIX_TARGET_ROOT=$$root -DQUORVANIX_TRIPLET=$(matrix_kind_$(call kind_of,$*)_triplet) \
	  -DQUORVANIX_QEMU_RUN=$(abspath build/emulated)/$$kind/qemu-run; \
	$(VENV)/bin/cmake --build $$dir -j $(JOBS); \
	echo "$$kind build: $$((SECONDS - start)) s"; \
	$(VENV)/bin/ctest --test-dir $$dir --output-on-failure -j $(JOBS); \
	echo "make test-cpp-emulated ($$kind, against $(*F)): $$((SECONDS - start)) s"

# ---- test-clang: the module and both suites built by clang (CLANG_CXX chooses one) -------------
CLANG_VENV := .venvs/clang
CLANG_BUILD := build/clang

.PHONY: test-clang

test-clang: $(CLANG_VENV)/.ready .gtest-ready
	@start=$$SECONDS; \
	cxx=$$(tools/ensure clang); \
	echo "building with $$cxx ($$($$cxx -dumpversion))"; \
	$(CLANG_VENV)/bin/python $(TEST_INSTALL) -C cmake.build-type=RelWithDebInfo \
	  -C build-dir=$(CLANG_BUILD) -C cmake.define.CMAKE_CXX_COMPILER=$$cxx \
	  -C cmake.define.QUORVANIX_TESTS=ON .; \
	$(CLANG_VENV)/bin/ctest --test-dir $(CLANG_BUILD) --output-on-failure -j $(JOBS); \
	$(CLANG_VENV)/bin/python $(PYTEST) tests/python; \
	echo "make test-clang: $$((SECONDS - start)) s"

# ---- check: the tests under ASan and UBSan, then memcheck (tools/check) -------------------------
# The interpreter is not built with the sanitizers: the module imports only through
# tools/check/sanitized.
CHECK_VENV := .venvs/check
CHECK_PY := $(CHECK_VENV)/bin/python
ASAN_BUILD := build/asan
MEMCHECK_BUILD := build/memcheck
CHECK_JOBS := $(shell n=$(JOBS); echo $$(( n < 2 ? n : 2 )))
CHECK_EXAMPLE_SCALE ?= 0.25
# The embedded interpreter keeps every object in malloc, where the leak checker follows them.
CHECK_CPP_ENV := PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: check check-install check-cpp check-python check-memcheck fuzz fuzz-corpus

check: check-cpp check-python check-memcheck
	@echo "make check: C++ tests and Python suite clean under ASan and UBSan; memcheck clean"

check-install: $(CHECK_VENV)/.ready .gtest-ready
	CMAKE_BUILD_PARALLEL_LEVEL=$(CHECK_JOBS) $(CHECK_PY) $(TEST_INSTALL) \
	  -C cmake.build-type=RelWithDebInfo -C build-dir=$(ASAN_BUILD) \
	  -C cmake.define.QUORVANIX_TESTS=ON -C cmake.define.QUORVANIX_SANITIZE=address,undefined .

check-cpp: check-install
	$(CHECK_CPP_ENV) $(CHECK_VENV)/bin/ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(CHECK_JOBS)

check-python: check-install
	QUORVANIX_EXAMPLE_SCALE=$(CHECK_EXAMPLE_SCALE) tools/check/sanitized \
	  $(CHECK_PY) $(PYTEST) -p no:cacheprovider tests/python

$(MEMCHECK_BUILD)/CMakeCache.txt: $(CHECK_VENV)/.ready CMakePresets.json
	$(call configure,$(CHECK_VENV),module,$(MEMCHECK_BUILD)) -DPython_EXECUTABLE=$(abspath $(CHECK_PY))

check-memcheck: $(MEMCHECK_BUILD)/CMakeCache.txt
	tools/ensure valgrind
	$(CHECK_VENV)/bin/cmake --build $(MEMCHECK_BUILD) --target quorvanix -j $(CHECK_JOBS)
	$(CHECK_PY) tools/check/memcheck.py $(MEMCHECK_BUILD) tools/check/churn.py

# ---- fuzz: the constructor's argument path under atheris, ASan and UBSan (fuzz/) ----------------
# `make fuzz-corpus` folds into fuzz/corpus only the inputs that reach coverage it lacks, which
# keeps the committed corpus small.
FUZZ_SECONDS ?= 60
FUZZ_OUT := build/fuzz
# atheris's fuzzer re-runs the target by its own path (when merging): this venv's python first on
# PATH. The shim hands coverage to it past ASan's stand-ins (atheris warns of it; harmless).
FUZZ_RUN := PATH="$(abspath $(CHECK_VENV)/bin):$$PATH" \
  PRELOAD_BEFORE_SANITIZER=$(abspath $(FUZZ_OUT)/coverage_shim.so) tools/check/sanitized \
  fuzz/constructor_fuzz.py

$(CHECK_VENV)/.fuzz-ready: $(CHECK_VENV)/.ready fuzz/requirements.txt
	$(CHECK_PY) -m pip install -q --only-binary=atheris -r fuzz/requirements.txt
	@touch $@

$(FUZZ_OUT)/coverage_shim.so: fuzz/coverage_shim.c
	@mkdir -p $(@D)
	$(CC) -O2 -Wall -Wextra -Werror -shared -fPIC -o $@ $< -ldl

fuzz: check-install $(CHECK_VENV)/.fuzz-ready $(FUZZ_OUT)/coverage_shim.so
	@mkdir -p $(FUZZ_OUT)/corpus
	$(FUZZ_RUN) $(FUZZ_OUT)/corpus fuzz/corpus -max_total_time=$(FUZZ_SECONDS) -max_len=256 \
	  -artifact_prefix=$(FUZZ_OUT)/ -print_final_stats=1

fuzz-corpus: $(CHECK_VENV)/.fuzz-ready $(FUZZ_OUT)/coverage_shim.so
	$(FUZZ_RUN) -merge=1 fuzz/corpus $(FUZZ_OUT)/corpus

# ---- test-cross: the core and its C++ tests built by zig for other systems (tools/test-cross) ----
CROSS_VENV := .venvs/cross
CROSS_TARGETS ?=

.PHONY: test-cross

test-cross: $(CROSS_VENV)/.ready
	tools/test-cross $(CROSS_VENV) build/cross $(CROSS_TARGETS)

# ---- venvs: one rule makes each, afresh when its requirements or the tools that make it change --
# .venvs/X.Y is of tools/get-python's X.Y, every other of tools/find-python's.
VENV_REQUIREMENTS$(LINT_VENV) := requirements/lint.txt
VENV_REQUIREMENTS$(BUILD_VENV) := requirements/dist.txt requirements/build.txt \
  requirements/cross.txt
VENV_REQUIREMENTS$(CROSS_VENV) := requirements/cross.txt
VENV_REQUIREMENTS$(TSAN_VENV) := requirements/tsan.txt
VENV_PYTHON_SETTING$(TSAN_VENV) := TSAN_OPTIONS=suppressions=$(tsan_suppressions) \
  VENV_PYTHON=$$(tools/get-python $(TSAN_PYTHON) --tsan) 
# The build trees configured against a venv's interpreter go with it: made afresh, it may be of
# another CPython under the same path, where CMake's cache would keep the old one's headers.
VENV_BUILDS$(VENV) := $(BUILD) build/wheel $(LINT_BUILD)
VENV_BUILDS$(CLANG_VENV) := $(CLANG_BUILD)
VENV_BUILDS$(CHECK_VENV) := $(ASAN_BUILD) $(MEMCHECK_BUILD)
venv_requirements = $(or $(VENV_REQUIREMENTS$(1)),requirements/test.txt)
venv_python = $(or $(VENV_PYTHON_SETTING$(1)), \
  $(if $(filter $(1),$(VERSION_VENVS)),VENV_PYTHON_VERSION=$(1:.venvs/%=%) ))
venv_finder = $(if $(filter $(1),$(VERSION_VENVS) $(TSAN_VENV)),tools/get-python,tools/find-python)
VERSION_VENVS := $(OTHER_PYTHONS:%=.venvs/%) $(FT_PYTHON_VERSIONS:%=.venvs/%)
VENVS := $(VENV) $(CLANG_VENV) $(CHECK_VENV) $(LINT_VENV) $(BUILD_VENV) $(CROSS_VENV) \
  $(TSAN_VENV) $(VERSION_VENVS)

.SECONDEXPANSION:
$(VENVS:%=%/.ready): %/.ready: $$(call venv_requirements,$$*) $$(call venv_finder,$$*) \
                               tools/make-venv
	$(if $(VENV_BUILDS$*),rm -rf $(VENV_BUILDS$*))
	$(call venv_python,$*)tools/make-venv $* $(firstword $(call venv_requirements,$*))
	@touch $@
