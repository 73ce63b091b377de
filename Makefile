# Two entry points: `make run` and `make test`. Both install missing packages
# first, so they work on a fresh Debian machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bootstrap configure bench fuzz clean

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

clean:
	rm -rf $(BUILD_DIR) build-fuzz
