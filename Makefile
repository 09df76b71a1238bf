# Thin wrapper over the CMake presets; `make test` and `make run` are the only
# commands a newcomer needs.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)

.PHONY: setup configure build test run bench clean

setup:
	scripts/setup

configure: setup
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET) -j $$(nproc)

run: build
	scripts/run $(BUILD_DIR)

# Benchmarks build in an optimised tree of their own, so `make test` never
# compiles them.
bench: setup
	cmake --preset bench
	cmake --build --preset bench
	scripts/bench build/bench

clean:
	rm -rf build
