# Thin wrapper around CMake: `make run` and `make test` are the two set-up commands.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TEST_TIMEOUT ?= 600

.PHONY: setup configure build run test bench asan fuzz clean

setup:
	@bash scripts/setup-deps.sh

# CI builds keep line tables only (-g1): sanitizer and crash reports still name the file and
# line, and each build compiles about a fifth faster, which a two-core machine needs.
ifeq ($(CI),true)
DEBUG_INFO_FLAGS := -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
endif

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(DEBUG_INFO_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The main job on the embedded default: a fresh machine root with its virtual USB disk.
run: build
	@bash scripts/run-default.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

bench: build
	@bash scripts/run-bench.sh $(BUILD)

# Unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
# Sanitized image-heavy cases run some twenty times slower, hence the longer limit.
	@$(MAKE) test BUILD=build-asan TEST_TIMEOUT=1800 CMAKE_FLAGS="-DKELVARA_SANITIZE=ON -DKELVARA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"

# Every libFuzzer target for a short fixed time on its seed corpus (clang).
fuzz: setup
	@bash scripts/run-fuzz.sh

# Empty drive folders of a machine root are immutable while nothing is mounted on them (root
# only): take the flag off before removing the trees that may hold roots.
clean:
	-@chattr -R -i build/default-root 2>/dev/null || true
	rm -rf build build-asan build-fuzz
