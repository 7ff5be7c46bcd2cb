# The two commands: `make run` and `make test`. Everything they need is installed by
# scripts/install-deps.sh, the only place that lists packages: `run` installs what building and
# running the program needs, `test` adds what the tests and benchmarks need.
BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?=

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIVO_SANITIZE=$(SANITIZE)

.PHONY: run program test test-asan test-tsan build deps deps-run bench fuzz clean windows deps-windows test-windows \
	dist test-dist

deps-run:
	@bash scripts/install-deps.sh run

deps:
	@bash scripts/install-deps.sh test

# The program alone: no test, benchmark or browser-test package is installed, configured or built.
program: deps-run
	@$(CONFIGURE) -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kivo

run: program
	./$(BUILD)/kivo

build: deps
	@$(CONFIGURE) -DKIVO_TESTS=ON -DKIVO_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/run-tests.sh $(BUILD)
	@if [ -z "$(SANITIZE)" ]; then $(MAKE) --no-print-directory test-windows test-dist; fi

# kivo.exe, cross-built with mingw-w64 (cmake/mingw-w64.cmake) into WINBUILD, with a zip of it
# and the licences of what is linked into it.
WINBUILD ?= build-win
WINJOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
WINCONFIGURE = cmake -S . -B $(WINBUILD) -DCMAKE_BUILD_TYPE=Release \
	-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DKIVO_BENCH=OFF

deps-windows:
	@bash scripts/install-deps.sh windows $(WINBUILD)

windows: deps-windows
	@$(WINCONFIGURE) -DKIVO_TESTS=OFF >/dev/null
	@cmake --build $(WINBUILD) -j $(WINJOBS) --target kivo kivo_zip

# The unit tests built as .exe and the program itself, run under Wine after the Linux suite; the
# Linux build's end-to-end and browser tests run against kivo.exe too.
test-windows: deps-windows
	@$(WINCONFIGURE) -DKIVO_TESTS=ON -DKIVO_HOST_BUILD=$(CURDIR)/$(BUILD) >/dev/null
	@cmake --build $(WINBUILD) -j $(WINJOBS)
	@bash scripts/run-tests.sh $(WINBUILD)

# The release in dist/ (cmake/dist.cmake): the Debian package, the Windows zip and the feeds both
# update from, for the download place set with -DKIVO_RELEASE_URL=https://...
# Both build folders keep their settings (the Windows one is configured only when it is new), so
# that running it after the suites rebuilds nothing they built.
dist: deps-windows deps-run
	@if [ ! -f $(WINBUILD)/CMakeCache.txt ]; then $(WINCONFIGURE) -DKIVO_TESTS=OFF >/dev/null; fi
	@cmake --build $(WINBUILD) -j $(WINJOBS) --target kivo kivo_zip
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target dist

# The release's checks: lint, the menu entries, installing and removing the package, and the
# self-update from the release's own feed (scripts/test-dist.sh; installing needs root).
test-dist: dist
	@bash scripts/test-dist.sh $(BUILD)

# The same suite under the sanitizers, each in a build folder of its own.
test-asan:
	@$(MAKE) --no-print-directory test SANITIZE=address BUILD=build-asan

test-tsan:
	@$(MAKE) --no-print-directory test SANITIZE=thread BUILD=build-tsan

bench: deps
	@$(CONFIGURE) -DKIVO_TESTS=ON -DKIVO_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash bench/run.sh $(BUILD)

# The fuzz targets, built by clang with the address and undefined-behaviour checks, each run for
# FUZZ_SECONDS from its seed corpus (inside a private network namespace, as every test).
FUZZ_SECONDS ?= 60
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON \
	  -DKIVO_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash scripts/run-tests.sh build-fuzz

clean:
	rm -rf $(BUILD)
