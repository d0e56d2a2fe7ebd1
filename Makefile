# The two commands of the README: `make test` and `make run`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON

.PHONY: deps configure build test run fuzz clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# The end-to-end program on the stand-in SDK, configuration image and card model that
# `make build` provides; each of them can still be chosen from the environment.
# Idle pool workers sleep rather than spin: the card model hands the pool a few hundred
# compute rounds between long stretches on one thread, and spinning workers take the
# processors that this thread needs whenever the machine is shared.
E2E := $(BUILD_DIR)/qel-runtime/qel-mlp-e2e
STANDIN_SDK := $(abspath $(BUILD_DIR))/standin-sdk
run: build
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

clean:
	rm -rf $(BUILD_DIR)
