# natwick: `make test` builds everything with warnings as errors and runs the
# whole suite; `make demo` runs a detection against a local server; `make
# bench` measures the server and the library beside their peers; `make deb`
# builds the Debian packages into $(DEB_BUILD_DIR)/packages.
# `make test-windows` cross-builds the Windows DLLs (64-bit and 32-bit) and
# runs their tests under Wine; `make dist-windows` builds the same and puts
# the two SDK zips into $(WINDOWS_BUILD_DIR)/dist, signed with Authenticode
# when SIGN_CERT and SIGN_KEY name a certificate and its key (and
# SIGN_TIMESTAMP_URL, if given, a time-stamping authority).
BUILD_DIR ?= build
DEB_BUILD_DIR ?= build-deb
WINDOWS_BUILD_DIR ?= build-windows
JOBS ?= $(shell nproc)
# Most tests wait on sockets, not on the CPU: run more of them than cores.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 8 ? 16 : 2 * n )))
CMAKE_FLAGS ?=

SANITIZE_DIR ?= build-sanitize
THREAD_DIR ?= build-thread
FUZZ_DIR ?= build-fuzz
# Each fuzz target runs this long, FUZZ_JOBS targets at a time.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
SANITIZER_FLAGS = -DNATWICK_WERROR=ON -DNATWICK_BUILD_BENCH=OFF $(CMAKE_FLAGS)

.PHONY: all deps test-deps configure build test test-sanitize test-windows dist-windows fuzz demo \
	bench bench-docs bench-report deb clean

all: build

# What each target needs, by the groups of scripts/install-deps: the build's
# packages are required; the tools that only some tests run are installed as
# root and otherwise named, and the tests that need a missing one skip.
deps:
	@scripts/install-deps build

test-deps: deps
	@scripts/install-deps --optional test man lab peers browser deb

configure: deps
	cmake -S . -B $(BUILD_DIR) -DNATWICK_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tools come first, so that the configure of the build finds them.
test: test-deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300

# The unit and integration suites under AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails the test), then the
# concurrency tests and the multi-threaded server's tests under
# ThreadSanitizer (a report makes the server exit with an error).
test-sanitize: deps
	@scripts/install-deps --optional test
	cmake -S . -B $(SANITIZE_DIR) $(SANITIZER_FLAGS) -DNATWICK_SANITIZE=address,undefined
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(TEST_JOBS) -L 'unit|integration|concurrency|fuzz' --output-on-failure --timeout 300
	cmake -S . -B $(THREAD_DIR) $(SANITIZER_FLAGS) -DNATWICK_SANITIZE=thread
	cmake --build $(THREAD_DIR) -j $(JOBS) --target integration_concurrency_test lifecycle_test \
	  natwick-server server_process_test server_operation_test server_rate_limit_test \
	  server_service_test server_delayed_test server_stun_test
	cd $(THREAD_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(TEST_JOBS) -R 'Concurrency|Concurrent|(^|/)Server' --output-on-failure --timeout 300

# Every fuzz target under ASan+UBSan, with pugixml compiled from Debian's
# source package into the targets; any finding fails.
fuzz:
	@scripts/install-deps build fuzz
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DNATWICK_FUZZ=ON -DNATWICK_SANITIZE=address,undefined $(SANITIZER_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

test-windows:
	JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) scripts/test-windows $(WINDOWS_BUILD_DIR)

dist-windows:
	JOBS=$(JOBS) SIGN_CERT=$(SIGN_CERT) SIGN_KEY=$(SIGN_KEY) SIGN_TIMESTAMP_URL=$(SIGN_TIMESTAMP_URL) \
	  scripts/dist-windows $(WINDOWS_BUILD_DIR)

demo: build
	@scripts/demo $(BUILD_DIR)

# The whole bench in one run (about 170 to 280 s on 15 cores, its STUN points
# and the worst case's ten seconds included): it prints one table and writes its
# data files and its pictures, answers_vs_cores.png and detection_latency.png and,
# unless --no-stun, stun_answers_vs_cores.png, into $(BUILD_DIR)/bench.
# `make bench-docs` then copies the pictures into docs/,
# where docs/performance.md shows them. It fails (status 1) when a goal is not
# met and (status 3) when one could not be judged because the load did not
# saturate; `make bench BENCH_FLAGS=--show` prints the same table and succeeds.
BENCH_FLAGS ?=
BENCH_PICTURES = answers_vs_cores.png detection_latency.png

bench: build
	@scripts/install-deps bench
	$(BUILD_DIR)/bin/natwick-bench $(BENCH_FLAGS)

bench-docs:
	cmake -E copy $(addprefix $(BUILD_DIR)/bench/,$(BENCH_PICTURES)) docs/
	@if [ -f $(BUILD_DIR)/bench/stun_answers_vs_cores.png ]; then \
	  cmake -E copy $(BUILD_DIR)/bench/stun_answers_vs_cores.png docs/; fi

# dpkg-buildpackage -us -uc -b (debian/) in a copy of the tree under
# $(DEB_BUILD_DIR)/source; the packages, with their -dbgsym packages and the
# .changes file for lintian, land in $(DEB_BUILD_DIR)/packages.
deb:
	@scripts/install-deps build deb
	JOBS=$(JOBS) scripts/build-deb $(DEB_BUILD_DIR)

# NatReport_Run's time beside Stun_GetNATType's (about 15 s: the detection's
# worst case alone takes ten).
bench-report: build
	$(BUILD_DIR)/bin/natwick-report-bench

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(THREAD_DIR) $(DEB_BUILD_DIR) $(FUZZ_DIR) $(WINDOWS_BUILD_DIR)
