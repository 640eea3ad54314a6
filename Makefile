# Convenience entry points; CMake + Ninja do the work.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: deps build test asan tsan clang fuzz bench demo clean

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLMOOR_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# The concurrency code's tests under ThreadSanitizer.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLMOOR_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 600 -L concurrency

# The whole tree and its tests built with clang, whose -Wthread-safety checks
# every access to a field that a mutex guards.
clang: deps
	@cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
	@cmake --build build-clang -j $(JOBS)
	@cd build-clang && ctest --output-on-failure -j $(JOBS) --timeout 300

# libFuzzer targets, built with clang; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 30
fuzz: deps
	@./scripts/fuzz.sh $(FUZZ_SECONDS)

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
	rm -rf build build-asan build-tsan build-clang build-fuzz
