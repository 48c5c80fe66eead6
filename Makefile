# natwick: `make test` builds everything with warnings as errors and runs the
# whole suite; `make demo` runs a detection against a local server.
# `make test-windows` cross-builds the Windows DLLs (64-bit and 32-bit) and
# runs their tests under Wine.
BUILD_DIR ?= build
WINDOWS_BUILD_DIR ?= build-windows
JOBS ?= $(shell nproc)
# Most tests wait on sockets, not on the CPU: run more of them than cores.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 8 ? 16 : 2 * n )))
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-windows demo bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DNATWICK_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300

test-windows:
	JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) scripts/test-windows $(WINDOWS_BUILD_DIR)

demo: build
	@scripts/demo $(BUILD_DIR)

bench: build
	$(BUILD_DIR)/bin/natwick-bench

clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR)
