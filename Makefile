# Vellicast: the two set-up commands are `make run` and `make test`.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 30

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

ifneq ($(CI),)
CMAKE_ARGS += -DVELLICAST_WERROR=ON
endif

.PHONY: deps test-deps configure build test run bench fuzz clean

# What building and running need; `make test` (and bench, fuzz) also the
# test peers, with their services kept from starting.
deps:
	@./scripts/deps.sh

test-deps:
	@./scripts/deps.sh --test

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: test-deps build
	@./scripts/test.sh $(BUILD) $(JOBS)

# Only the program and what it links: the tests wait for `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target vellicast
	@./scripts/run.sh $(BUILD)

# The UI is configured so that the picture's benchmark exists; only what the
# benchmarks link is built. They run under one display (the picture renders
# with OpenGL on it).
bench: test-deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICAST_BENCH=ON -DVELLICAST_UI=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS) --target benches
	@xvfb-run -a -s "-screen 0 1280x800x24" sh -c 'for b in $(BUILD)-bench/bench/*/bench-*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done'

fuzz: test-deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICAST_FUZZ=ON -DVELLICAST_UI=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzzers
	@./scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz
