# Convenience entry points; CMake + Ninja do the work. Any make will do (GNU
# or BSD): the defaults use no make's own functions, and the number of jobs is
# asked of the shell when a recipe runs.
JOBS ?= $$(getconf _NPROCESSORS_ONLN)
BUILD ?= build
# CMake settings for every tree. Warnings are errors here, as in CI; a plain
# CMake build (a package's) leaves them warnings.
CMAKE_FLAGS ?= -DVELLMOOR_WERROR=ON

.PHONY: deps build test asan tsan clang portability fuzz bench demo clean

# Debian only (the script needs apt and bash); elsewhere the packages that
# README.md names are installed with the system's own tools.
deps:
	@if command -v apt-get >/dev/null 2>&1; then ./scripts/install_deps.sh; fi

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLMOOR_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# The concurrency code's tests under ThreadSanitizer.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLMOOR_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600 -L concurrency

# The whole tree and its tests built with clang, whose -Wthread-safety checks
# every access to a field that a mutex guards.
clang: deps
	@cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-clang -j $(JOBS)
	@cd build-clang && ctest --output-on-failure -j $(JOBS) --timeout 300

# The library and daemon tree compiled against libc++, and the kqueue back
# end's FreeBSD branch against a stand-in header; nothing is linked or run.
portability: deps
	@JOBS=$(JOBS) ./scripts/portability.sh $(CMAKE_FLAGS)

# libFuzzer targets, built with clang; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 30
fuzz: deps
	@./scripts/fuzz.sh $(FUZZ_SECONDS) $(CMAKE_FLAGS)

# Every bench/* program but the kill loop, which runs for some five minutes
# and is run by hand (bench/killloop_bench.cc).
bench: build
	@for b in $(BUILD)/bench/*; do \
	  case "$$b" in */killloop_bench) continue ;; esac; \
	  [ -f "$$b" ] && [ -x "$$b" ] && "$$b"; \
	done

# vellmoor against a private Dovecot with a few messages, in the foreground
# until Ctrl-C (see the README).
demo: build
	@./scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz build-libcxx build-kqueue
