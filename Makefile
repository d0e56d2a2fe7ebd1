# The two commands of the README: `make test` and `make run`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON

.PHONY: deps configure build test run clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --parallel $(JOBS)

# The end-to-end program is not part of the build yet; until it is, say so instead of doing
# nothing.
E2E := $(BUILD_DIR)/qel-runtime/qel-mlp-e2e
run: build
	@if [ ! -x $(E2E) ]; then \
	  echo "make run: $(E2E) does not exist: the end-to-end program is not built yet" >&2; \
	  exit 1; \
	fi
	$(E2E)

clean:
	rm -rf $(BUILD_DIR)
