# Thin wrapper over the CMake presets; `make test` and `make run` are the only
# commands a newcomer needs.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)

.PHONY: setup node-packages configure build test run bench clean

setup:
	scripts/setup

# Only the tests use Node packages; `make run` goes without them.
node-packages: setup
	scripts/setup --node-packages

configure: setup
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: node-packages build
	ctest --preset $(PRESET) -j $$(nproc)

# Only the two programs it starts: the tests and benchmarks are most of a
# clean build, and `make test` builds them.
run: configure
	cmake --build --preset $(PRESET) --target tessaron-relay tessaron-connector
	scripts/run $(BUILD_DIR)

# `make test` compiles the benchmark programs at the test build's optimisation
# without running them; here they build optimised in a tree of their own and run.
bench: setup
	cmake --preset bench
	cmake --build --preset bench
	scripts/bench build/bench

clean:
	rm -rf build
