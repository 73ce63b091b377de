# Two entry points: `make run` and `make test`. Both install missing packages
# first, so they work on a fresh Debian machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bootstrap configure bench fuzz clean check-sanitizers

bootstrap:
	./scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the service itself: the tests and benchmarks are not needed to run it.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target customer-service
	./$(BUILD_DIR)/customer-service

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	./bench/run.sh $(BUILD_DIR)

fuzz:
	BOOTSTRAP_FUZZ=1 ./scripts/bootstrap
	CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCS_BUILD_FUZZ=ON -DCS_BUILD_TESTS=OFF -DCS_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# store, server and HTTP tests under ThreadSanitizer. The Sanitize build type
# (-O1 -g1) and no benchmarks keep the instrumented builds short; any finding
# stops the program, so the test that caused it fails.
# The system and browser tests start the instrumented binary too: a memory
# error aborts it and fails them (its leak check never runs, as they kill it).
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

check-sanitizers: bootstrap
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Sanitize -DCS_SANITIZE=ON -DCS_BUILD_BENCH=OFF -DCS_BUILD_FUZZ=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Sanitize -DCS_TSAN=ON -DCS_BUILD_BENCH=OFF -DCS_BUILD_FUZZ=OFF
	cmake --build build-tsan -j $(JOBS) --target storage_tests server_tests http_tests
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L '^(storage|server|http)$$'

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-asan build-tsan
