# Thin wrapper around CMake.  `make run` builds and runs the demonstration, `make test` builds and
# runs every test but the slow sweeps (`make soak`), `make bench` the benchmarks, `make install
# PREFIX=...` installs the programs and manual pages, `make package` builds a Debian package.
BUILD ?= build
JOBS ?= 2
PREFIX ?= /usr/local

.PHONY: all build run test soak unit bench sanitize install package format clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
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
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the programs and their manual pages, in $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan
