# The commands a person types. `make` builds the release interpreter at
# build/kavra; `make test` builds a separate sanitizer build and runs every
# test through CTest.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE_DIR := build
TEST_DIR := build-test
SWITCH_DIR := build-test-switch

.PHONY: all kavra run test test-switch format bench clean deps

all: kavra

deps:
	@command -v cmake >/dev/null && command -v ninja >/dev/null && test -f /usr/include/gtest/gtest.h || \
	  (echo "installing build tools" && apt-get install -y cmake ninja-build g++ libgtest-dev)

kavra: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRA_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: kavra
	./$(RELEASE_DIR)/kavra

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRA_SANITIZE=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The same suite with the evaluation loop compiled as a plain switch.
test-switch: deps
	cmake -S . -B $(SWITCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRA_SANITIZE=ON -DKAVRA_SWITCH_DISPATCH=ON >/dev/null
	cmake --build $(SWITCH_DIR) -j $(JOBS)
	cd $(SWITCH_DIR) && ctest --output-on-failure -j $(JOBS)

format:
	find driver objects frontend engine import builtins modules platform include tests tools \
	  \( -name '*.cpp' -o -name '*.h' \) | xargs clang-format -i

clean:
	rm -rf $(RELEASE_DIR) $(TEST_DIR) $(SWITCH_DIR)

# Benchmarks against Lua 5.4 (installed when missing).
bench: kavra
	@command -v lua5.4 >/dev/null || apt-get install -y lua5.4 >/dev/null
	./bench/run.sh
