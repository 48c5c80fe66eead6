# natwick: `make test` builds everything with warnings as errors and runs the
# whole suite; `make demo` runs a detection against a local server; `make deb`
# builds the Debian packages into $(DEB_BUILD_DIR)/packages.
BUILD_DIR ?= build
DEB_BUILD_DIR ?= build-deb
JOBS ?= $(shell nproc)
# Most tests wait on sockets, not on the CPU: run more of them than cores.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 8 ? 16 : 2 * n )))
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench deb clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -DNATWICK_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300

demo: build
	@scripts/demo $(BUILD_DIR)

bench: build
	$(BUILD_DIR)/bin/natwick-bench

deb: deps
	JOBS=$(JOBS) scripts/build-deb $(DEB_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(DEB_BUILD_DIR)
