# Thin wrapper over the CMake presets. `make test` and `make demo` work on a
# fresh Debian 12 machine: they install what is missing first.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: all deps configure build test demo asan tsan bench package reliability soak clean
.PHONY: format format-check tidy docs

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

test: build
	@ctest --preset $(PRESET)

# Builds only the programs (the README's quick start uses both), not the
# tests and benchmarks.
demo: configure
	@cmake --build --preset $(PRESET) --target mbus messagebusd
	@$(BUILD_DIR)/tools/mbus demo

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

# Builds the benchmarks in Release (build/bench) and prints one table of
# figures; see docs/performance.md.
BENCH_DIR := build/bench
bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_DIR) --target benchmarks
	@bench/run_bench.sh $(BENCH_DIR)

# A Debian package of a Release build without the tests (build/package);
# scripts/check-package.sh checks its contents and dependencies.
PACKAGE_DIR := build/package
package: deps
	@cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESSAGEBUS_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build $(PACKAGE_DIR)
	@cd $(PACKAGE_DIR) && cpack -G DEB

# Fuzz targets for a minute each, then the load, churn, fault and
# hostile-peer suites with their figures; see docs/reliability.md. soak runs
# the longer variants: ten minutes per fuzz target, ten times the volume.
reliability:
	@scripts/run-reliability.sh

soak:
	@scripts/run-reliability.sh --soak

# Source formatting with .clang-format (clang-format 14): format rewrites the
# files, format-check only fails on a file that differs (CI runs it).
format: deps
	@scripts/format.sh

format-check: deps
	@scripts/format.sh --check

# clang-tidy with .clang-tidy over the library, platform, bus service and tool,
# using the compile commands of the default preset.
tidy: configure
	@scripts/run-tidy.sh build/$(PRESET)

# API reference of the installed headers (Doxygen) in build/docs/html; fails
# on a warning, such as an undocumented public declaration.
docs: deps
	@scripts/build-docs.sh

clean:
	rm -rf build
