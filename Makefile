# kest: `make demo` and `make test` do all the set-up they need.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CORE_BUILD := build/core
JOBS ?= $(shell nproc)

.PHONY: all deps build core module test test-cpp test-python bench demo clean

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

test: build test-cpp test-python

test-cpp:
	@$(VENV)/bin/ctest --test-dir $(CORE_BUILD) -j $(JOBS) --output-on-failure

test-python:
	@$(VPY) -m pytest -q tests/python

bench: build
	@$(CORE_BUILD)/kest_core_bench --benchmark_min_time=0.2
	@if [ -d bench/python ]; then for b in bench/python/*.py; do $(VPY) $$b; done; fi

demo: build
	@$(VPY) examples/agent_loop.py

clean:
	rm -rf build
