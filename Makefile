# The commands of the README: `make test`, `make test-sanitize`, `make run`, `make fuzz` and
# `make fuzz-check`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON

.PHONY: deps configure build test test-sanitize run fuzz fuzz-check clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# The whole suite again under AddressSanitizer (with leak checking) and UndefinedBehaviorSanitizer,
# in a build directory of its own. Every report ends its process with a non-zero status, so it fails
# the test that ran into it; UBSan prints the stack of each report.
SANITIZE_BUILD_DIR ?= build-sanitize
test-sanitize: export ASAN_OPTIONS ?= detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
test-sanitize: export UBSAN_OPTIONS ?= print_stacktrace=1:report_error_type=1
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) $(CMAKE_FLAGS) -DQEL_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD_DIR) --parallel $(JOBS)
	cd $(SANITIZE_BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# The end-to-end program on the stand-in SDK, configuration image and card model; each of them
# can still be chosen from the environment. Only what the run needs is built: the program (the
# card model is linked into it) and the stand-in SDK tree; the tests, benchmarks and fuzz
# harnesses wait for `make build` or `make test`.
# Idle pool workers sleep rather than spin: the card model hands the pool a few hundred
# compute rounds between long stretches on one thread, and spinning workers take the
# processors that this thread needs whenever the machine is shared.
E2E := $(BUILD_DIR)/qel-runtime/qel-mlp-e2e
STANDIN_SDK := $(abspath $(BUILD_DIR))/standin-sdk
RUN_TARGETS := qel-mlp-e2e qel_standin_sdk_tree
run: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS) --target $(RUN_TARGETS)
	VERDAN_SDK_ENABLED="$${VERDAN_SDK_ENABLED-$(STANDIN_SDK)}" \
	QEL_CONFIG="$${QEL_CONFIG-$(STANDIN_SDK)/qel-config.bin}" \
	QEL_DEVICE="$${QEL_DEVICE-sim:}" \
	OMP_WAIT_POLICY="$${OMP_WAIT_POLICY-passive}" \
	$(E2E)

# One fuzzing campaign of one harness of fuzz/: make fuzz HARNESS=log_filter SECONDS=600
HARNESS ?=
SECONDS ?= 600
fuzz:
	bash scripts/install-deps --fuzz
	JOBS=$(JOBS) bash scripts/fuzz-campaign "$(HARNESS)" "$(SECONDS)" build-fuzz

# Every harness under the engine for a few seconds each: it gets through its seeds, executes
# inputs and finds no crash.
FUZZ_CHECK_SECONDS ?= 5
fuzz-check:
	bash scripts/install-deps --fuzz
	JOBS=$(JOBS) bash scripts/fuzz-check "$(FUZZ_CHECK_SECONDS)" build-fuzz

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_BUILD_DIR)
