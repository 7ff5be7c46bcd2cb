# The two commands: `make run` and `make test`. Everything they need is installed by
# scripts/install-deps.sh, the only place that lists packages.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?=

.PHONY: run test test-asan test-tsan build deps bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIVO_SANITIZE=$(SANITIZE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/kivo

test: build
	@bash scripts/run-tests.sh $(BUILD)

# The same suite under the sanitizers, each in a build folder of its own.
test-asan:
	@$(MAKE) --no-print-directory test SANITIZE=address BUILD=build-asan

test-tsan:
	@$(MAKE) --no-print-directory test SANITIZE=thread BUILD=build-tsan

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
