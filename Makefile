# kest: `make demo` and `make test` do all the set-up they need.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CORE_BUILD := build/core
JOBS ?= $(shell nproc)
# The build tools (cmake, ninja) come from PyPI into .venv; put them first.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: all deps build core module test test-cpp test-python test-types test-abi test-sanitize check-wheel \
  lint format bench bench-loops bench-store bench-memory-million demo fuzz fuzz-build fuzz-merge fuzz-lexicon clean unicode-tables wheel \
  wheel-aarch64 test-wheel test-wheel-bullseye test-wheel-aarch64

all: build

deps:
	@PYTHON=$(PYTHON) VENV=$(VENV) tools/install-deps.sh

build: core module

# The C++ core with its GoogleTest suites and benchmarks (no Python).
core: deps
	@$(CMAKE) -S . -B $(CORE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKEST_BUILD_MODULE=OFF -DKEST_BUILD_TESTS=ON -DKEST_BUILD_BENCH=ON >/dev/null
	@$(CMAKE) --build $(CORE_BUILD) -j $(JOBS)

# The extension module, built by scikit-build-core and installed into .venv.
module: deps
	@$(VPY) -m pip install -q --no-build-isolation --no-deps .

test: build test-cpp test-python lint

test-cpp:
	@$(VENV)/bin/ctest --test-dir $(CORE_BUILD) -j $(JOBS) --output-on-failure

test-python:
	@$(VPY) -m pytest -q tests/python tests/kestkit

# The module's stubs against the module itself, then kestkit, the examples and
# what a user's checker sees of the stubs (tests/types) under mypy's strict mode.
test-types: module
	@$(VPY) -m mypy.stubtest kest
	@$(VPY) -m mypy --strict kestkit examples tests/types

# The form the tools keep (.clang-format, and [tool.ruff] in pyproject.toml):
# clang-format over the C++ tree (the generated Unicode tables aside), ruff's
# lint rules and formatting over the Python, after test-types (the stubs
# against the module and mypy's strict mode). `make format` rewrites the tree
# into that form.
CXX_SOURCES = $(shell find src kest_python tests/cpp bench fuzz \( -name '*.h' -o -name '*.cc' \) \
  ! -name 'unicode_tables.*' | sort)
PY_TREES := kestkit tests examples bench tools
RUFF := $(VENV)/bin/ruff

lint: test-types
	@status=0; \
	clang-format --dry-run --Werror $(CXX_SOURCES) || status=1; \
	$(RUFF) check -q $(PY_TREES) || status=1; \
	$(RUFF) format -q --check $(PY_TREES) || status=1; \
	exit $$status

format: deps
	@clang-format -i $(CXX_SOURCES)
	@$(RUFF) check -q --fix $(PY_TREES)
	@$(RUFF) format -q $(PY_TREES)

# The wheel as `pip wheel .` builds it: the module, kestkit and kest-stubs.
check-wheel: deps
	@rm -rf build/dist
	@$(VPY) -m pip wheel -q --no-build-isolation --no-deps -w build/dist .
	@$(VPY) tools/check-wheel.py build/dist/kest_regulator-*.whl

# The whole Python suite against the same abi3 file under other interpreters.
test-abi: module
	@tools/test-abi.sh

# The C++ benchmark programs with their arguments as CMakeLists.txt lists them
# (kest_benchmark, written to benchmarks.txt), then the Python benchmarks.
bench: build
	@while read -r program arguments; do \
	  $(CORE_BUILD)/$$program $$arguments </dev/null || exit 1; \
	done < $(CORE_BUILD)/benchmarks.txt
	@for b in bench/python/[!_]*.py; do $(VPY) $$b; done

# The loop rules on labelled traces: the project's own corpus, a set labelled
# apart from the rules (holdout.jsonl) and, when it is there, the shared
# public set beside the clone (LOOPS_PUBLIC=path for another).
LOOPS_PUBLIC ?= $(firstword $(wildcard ../shared/loops/public.jsonl ../../shared/loops/public.jsonl))
bench-loops: build
	@PYTHONPATH=$(CURDIR) $(VPY) bench/loops/run.py bench/loops/corpus.jsonl bench/loops/holdout.jsonl $(LOOPS_PUBLIC)

# The stores on this machine, with real redis-servers and sqlite files: the
# corrections round trip, 32 concurrent merge sessions of one user (a worker
# SIGKILLed too), two asyncio tasks of one user, and sessions per second with
# 8 worker processes against the store this branch started from (taken from
# git). BENCH_STORE_SECONDS per throughput figure.
BENCH_STORE_SECONDS ?= 3
bench-store: build
	@PYTHONPATH=$(CURDIR) $(VPY) bench/store/run.py --seconds $(BENCH_STORE_SECONDS)

# A million live regulators: their memory and creation time (needs several GiB).
bench-memory-million: build
	@$(VPY) bench/python/memory.py --million

demo: build
	@$(VPY) examples/agent_loop.py

# clang-14 with its sanitizer and libFuzzer runtimes, for the sanitizer and
# fuzz builds (installed through apt when missing and running as root).
CLANG := clang++-14
define need-clang
	@command -v $(CLANG) >/dev/null && [ -e "$$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so)" ] || \
	  { [ "$$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null; } || \
	  { echo "$@: needs clang-14 and libclang-rt-14-dev (apt-get install clang-14 libclang-rt-14-dev)"; exit 1; }
endef
# CPython is not built with ASan, so the runtime has to be loaded first.
ASAN_RUNTIME = $$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so)

# Both suites against an ASan+UBSan build of the core and of the module; any
# report aborts the run. The module is loaded from build/sanitize, ahead of
# the one installed in .venv, which stays as it is.
SANITIZE_BUILD := build/sanitize
test-sanitize: deps
	$(need-clang)
	@$(CMAKE) -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANG) \
	  -DKEST_SANITIZE=ON -DKEST_BUILD_TESTS=ON -DKEST_BUILD_MODULE=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY) >/dev/null
	@$(CMAKE) --build $(SANITIZE_BUILD) -j $(JOBS)
	@UBSAN_OPTIONS=print_stacktrace=1 $(VENV)/bin/ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure
	@LD_PRELOAD=$(ASAN_RUNTIME) ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SANITIZE_BUILD) KEST_EXPECT_MODULE_DIR=$(CURDIR)/$(SANITIZE_BUILD) \
	  $(VPY) -m pytest -q -p no:cacheprovider tests/python tests/kestkit

# libFuzzer: every target for FUZZ_SECONDS each, FUZZ_JOBS processes at a
# time (-fork), core and module built with coverage, ASan and UBSan. New
# inputs go to build/fuzz/corpus/<target>; `make fuzz-merge` minimises them
# into the committed corpora under fuzz/corpus/.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
FUZZ_TARGETS ?=
FUZZ_BUILD := build/fuzz
fuzz-build: deps
	$(need-clang)
	@$(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANG) \
	  -DKEST_BUILD_FUZZ=ON -DKEST_BUILD_MODULE=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY) >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) VPY=$(VPY) tools/fuzz.sh run $(FUZZ_TARGETS)

fuzz-merge: fuzz-build
	@VPY=$(VPY) tools/fuzz.sh merge $(FUZZ_TARGETS)

# The lexicon scanner against the patterns as written, alone.
fuzz-lexicon: fuzz-build
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) VPY=$(VPY) tools/fuzz.sh run lexicon

# The distributed wheels, into dist/: built by zig for glibc 2.28 with
# PCRE2, libsodium and libc++ linked in, checked by auditwheel and abi3audit.
wheel: deps
	@VPY=$(VPY) tools/build-wheel.sh x86_64

wheel-aarch64: deps
	@VPY=$(VPY) tools/build-wheel.sh aarch64

# The Python suite against the installed x86_64 wheel: under every pyenv
# CPython from 3.9 on, and on a Debian 11 root file system (glibc 2.31).
test-wheel: wheel
	@tools/test-wheel.sh

test-wheel-bullseye: wheel
	@tools/test-wheel.sh --bullseye

# The aarch64 wheel's Python suite under qemu-user.
test-wheel-aarch64: wheel-aarch64
	@tools/test-wheel.sh --aarch64

# Regenerates src/base/unicode_tables.{h,cc} from Debian's unicode-data
# (the Unicode Character Database 15.0); the output is committed.
unicode-tables:
	@dpkg-query -W -f='$${Status}' unicode-data 2>/dev/null | grep -q 'install ok installed' || \
	  { [ "$$(id -u)" -eq 0 ] && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq unicode-data >/dev/null; } || \
	  { echo "unicode-tables: needs Debian's unicode-data (apt-get install unicode-data)"; exit 1; }
	@$(PYTHON) tools/gen_unicode_tables.py /usr/share/unicode

clean:
	rm -rf build
