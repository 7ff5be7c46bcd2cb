# The two commands: `make run` and `make test`. Everything they need is installed by
# scripts/install-deps.sh, the only place that lists packages.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0

.PHONY: run test build deps bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIVO_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/kivo

test: build
	@bash scripts/run-tests.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
