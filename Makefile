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

bench: build
	scripts/bench $(BUILD_DIR)

clean:
	rm -rf build
