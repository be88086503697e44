# Front door of the build. Every target installs what is missing first.
JOBS ?= $(shell nproc)
GEN  := -G Ninja
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build test run bench asan tsan fuzz clean

all: build

deps:
	@scripts/install-deps

build/build.ninja:
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest $(CTEST_FLAGS)

run: build
	scripts/run-demo build/bin

# Standard output carries only the figures, one JSON object a line: everything the build prints
# goes to standard error.
bench:
	@$(MAKE) --no-print-directory build >&2
	@for b in build/bin/bench-*; do echo "== $$b" >&2; $$b --json || exit 1; done

asan: deps
	cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTAPMILL_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPMILL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest $(CTEST_FLAGS)

# libFuzzer targets need clang. FUZZ_SECONDS bounds each target's run. Only the fuzz programs are
# built. Each target starts from its own corpus folder (fuzz/corpus/<name>, where it keeps what it
# finds) plus fuzz/seeds/<name> and any fixtures listed in SEEDS_<name>; a failing input is saved
# under fuzz/artifacts/.
FUZZ_SECONDS ?= 60
SEEDS_plist := engines/tapmill/importer/testdata
fuzz:
	TAPMILL_WITH_CLANG=1 scripts/install-deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAPMILL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz
	@mkdir -p fuzz/artifacts
	@for f in build-fuzz/bin/fuzz-*; do \
	  name=$$(basename $$f); name=$${name#fuzz-}; mkdir -p fuzz/corpus/$$name; \
	  seeds=""; test -d fuzz/seeds/$$name && seeds="fuzz/seeds/$$name"; \
	  [ "$$name" = plist ] && seeds="$$seeds $(SEEDS_plist)"; \
	  echo "== fuzz-$$name for $(FUZZ_SECONDS)s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 -artifact_prefix=fuzz/artifacts/$$name- \
	    fuzz/corpus/$$name $$seeds || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz fuzz/corpus
