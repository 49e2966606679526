# Thin wrapper around CMake.  `make run` builds what the demonstration needs and runs it, `make
# test` builds everything and runs every test but the slow sweeps (`make soak`), `make bench` the
# benchmarks, `make install PREFIX=...` installs the stripped programs, manual pages and bash
# completion (`STRIP=0` keeps the debugging information), `make package` builds a Debian package.
BUILD ?= build
JOBS ?= 2
PREFIX ?= /usr/local
STRIP ?= 1

.PHONY: all configure build run test soak unit bench sanitize install package format clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the two programs the demonstration runs: a first `make run` does not wait for every test
# program, benchmark and corpus replay to compile.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target wuf linesim
	bash tools/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

soak: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L slow

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

bench: build
	bash bench/run.sh $(BUILD)

sanitize:
	cmake -S . -B build-asan -DWUF_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -L unit

install: build
	cmake --install $(BUILD) --prefix $(PREFIX) $(if $(filter 0,$(STRIP)),,--strip)

# A Debian package of the programs and their manual pages, in $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan
