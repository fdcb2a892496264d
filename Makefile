# Two commands for a fresh Debian machine: `make demo` and `make check`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Test programs that also run under ThreadSanitizer in `make check`.
TSAN_TESTS ?= krv_platform_tests krv_graph_threads_tests krv_sdif_threads_tests krv_playback_threads_tests

.PHONY: all deps build demo check bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo builds what it needs itself and explains a failed build in one message.
demo: deps
	@JOBS=$(JOBS) scripts/demo $(BUILD_DIR)

# Speed and quality against rubberband and sox when they are installed; not part of check.
bench: deps
	@JOBS=$(JOBS) bench/compare --build $(BUILD_DIR)

check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	scripts/tsan-check $(BUILD_DIR)-tsan $(TSAN_TESTS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-tsan
