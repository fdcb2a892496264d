# Two commands for a fresh Debian machine: `make demo` and `make check`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Test programs that also run under ThreadSanitizer in `make check`.
TSAN_TESTS ?= krv_platform_tests krv_graph_threads_tests krv_sdif_threads_tests krv_playback_threads_tests \
  krv_memana_threads_tests
# Test programs of the file and option readers (the SDIF library with them) that also run under
# ASan and UBSan in `make check`.
ASAN_TESTS ?= krv_readers_checked_tests krv_sdif_checked_tests
# Seconds each fuzz program runs in `make fuzz`; `make check` runs each for at most 5.
FUZZ_SECONDS ?= 60
CHECK_FUZZ_SECONDS ?= 5
# Seconds of random option combinations in `make check`.
CHECK_COMBINATION_SECONDS ?= 60
# ccache, when installed, keeps its cache outside the clone.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build demo check combination-check bench fuzz sdif-fixtures clean

all: build

deps:
	@scripts/install-deps

CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(LAUNCHER)

build: deps
	$(CONFIGURE) $(BUILD_OPTIONS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo builds what it needs itself and explains a failed build in one message.
demo: deps
	@JOBS=$(JOBS) scripts/demo $(BUILD_DIR)

# Speed and quality against rubberband and sox when they are installed; not part of check.
bench: deps
	@JOBS=$(JOBS) bench/compare --build $(BUILD_DIR)
	@JOBS=$(JOBS) bench/formant_bench/run --build $(BUILD_DIR)
	@JOBS=$(JOBS) bench/f0/run --build $(BUILD_DIR)

# `make check`: the stages below, up to CHECK_LANES at once, each with its output in
# $(CHECK_LOGS)/NAME.log. Each prints its name, time and verdict; the last line names the stages
# that failed. One line a stage: $(call stage,NAME,STAGES IT WAITS FOR,COMMAND), the command a
# shell line without commas or single quotes. Stages that wait for none start in the order given.
CHECK_LANES ?= 2
# The jobs of each stage: two stages side by side share the cores (2 jobs each on two cores).
STAGE_JOBS ?= $(shell echo $$(( ($(JOBS) + 1) / 2 + 1 )))
CHECK_LOGS ?= $(BUILD_DIR)-logs
CHECK_STAGES :=
define stage
CHECK_STAGES += $(1)
.PHONY: check-$(1)
check-$(1): $(addprefix check-,$(2))
	@scripts/check-stage $(CHECK_LOGS) $(1) '$(2)' '$(3)'
endef
# Benchmarks are left to `make bench`, so the check builds less.
$(eval $(call stage,build,,$(CONFIGURE) -DKRV_BUILD_BENCH=OFF && cmake --build $(BUILD_DIR) -j $(STAGE_JOBS)))
$(eval $(call stage,tsan,,JOBS=$(STAGE_JOBS) scripts/tsan-check $(BUILD_DIR)-tsan $(TSAN_TESTS)))
$(eval $(call stage,ctest,build,ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(STAGE_JOBS)))
$(eval $(call stage,asan,,JOBS=$(STAGE_JOBS) scripts/asan-check $(BUILD_DIR)-asan $(ASAN_TESTS)))
$(eval $(call stage,fuzz,,JOBS=$(STAGE_JOBS) scripts/fuzz-run --check $(BUILD_DIR)-fuzz $(CHECK_FUZZ_SECONDS)))
$(eval $(call stage,combination,build,JOBS=$(STAGE_JOBS) scripts/combination-fuzz --check $(BUILD_DIR) $(CHECK_COMBINATION_SECONDS)))

check: deps
	@scripts/install-deps --fuzz
	@rm -rf $(CHECK_LOGS)
	@$(MAKE) --no-print-directory -j $(CHECK_LANES) $(addprefix check-,$(CHECK_STAGES))
	@scripts/check-stage --summary $(CHECK_LOGS) $(CHECK_STAGES)

# Random option combinations on the release build (fixed seed) and the table of known failing lines.
combination-check:
	JOBS=$(JOBS) scripts/combination-fuzz --check $(BUILD_DIR) $(CHECK_COMBINATION_SECONDS)

# Every fuzz program for FUZZ_SECONDS each (clang and its sanitizer runtimes are installed first),
# then the option combinations under ASan/UBSan for FUZZ_SECONDS.
fuzz:
	@scripts/install-deps --fuzz
	JOBS=$(JOBS) scripts/fuzz-run $(BUILD_DIR)-fuzz $(FUZZ_SECONDS)
	JOBS=$(JOBS) scripts/combination-fuzz $(BUILD_DIR)-asan $(FUZZ_SECONDS)

# The damaged and older-form SDIF files of the reader tests, written again by the Python writer.
sdif-fixtures:
	python3 tests/PELMAR_SDIF/oracle/make_fixtures.py tests/PELMAR_SDIF

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-tsan $(BUILD_DIR)-asan $(BUILD_DIR)-fuzz $(CHECK_LOGS)
