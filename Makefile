# Front door of the build: make, make test, make demo, make bench, make sanitize.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench sanitize clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Benchmarks: ours against the standard routines, in a build tree of their
# own (never part of make test).  BENCH_ARGS picks some: crc aes xml alloc
# verbs dstring dmapi streams delta lzw btree restore dedup nqr.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DVUD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vud_bench
	$(BENCH_BUILD)/vud_bench $(BENCH_ARGS)

# Fuzzing: the libFuzzer targets of testing/fuzz, built with clang and the
# address and undefined-behaviour sanitizers in a tree of their own, each
# run for FUZZ_SECONDS, FUZZ_JOBS at a time; a fault fails the run.
# FUZZ_TARGETS picks some (e.g. make fuzz FUZZ_TARGETS=xml), FUZZ_ARGS adds
# libFuzzer flags.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?= $(sort $(notdir $(patsubst %/,%,$(dir $(wildcard testing/fuzz/*/*.cpp)))))
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DVUD_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	testing/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build tree of its own; leaks are reported and the first report stops a test.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_JOBS ?= 4
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DVUD_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(SANITIZE_JOBS)
	cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(SANITIZE_JOBS) --timeout 1200

# The threaded suites under ThreadSanitizer, in a build tree of their own
# (never part of make test): the restore engine with its multi-session
# controller, the transforms with deduplication, the client-to-client
# sessions, the DMAPI layer with its broker, and the space-management
# DMAPI side, migration and cluster threads, the management agent, the
# backup engine's threads, the virtual server's listeners and readers, the
# space monitor with its scout's read-ahead and its daemons end to end, and
# the space-management common code (named locks shared by a process's
# threads, the session check beside in-process servers) and the file layer.
# The first report fails its test.  Test programs and daemons (the space
# monitor's automigration children among them) fork children that start
# threads while the DMAPI library's descriptor sweeper runs in the parent;
# glibc allows that, the sanitizer only when told (die_after_fork=0).
# The tree is built with clang: the thread sanitizer of gcc 12 keeps the
# parent's running threads registered in a forked child, and the child's
# first thread, which glibc gives a stack (and so a thread id) of one of
# them, stops the child with "dup thread with used id"; clang's runtime
# forgets the parent's threads in the child.  TSAN_CC/TSAN_CXX choose
# other compilers.
TSAN_BUILD ?= build-tsan
TSAN_JOBS ?= 4
TSAN_CC ?= clang
TSAN_CXX ?= clang++
TSAN_SUITES ?= restore transforms session_c2c emulation_dmapi hsm_dmapi hsm_migration hsm_monitor hsm_cluster agent backup vserver_core vserver_backupset snapshot vserver_lanfree vserver_qz vserver_qzdb hsm_common fileio
.PHONY: tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DVUD_TSAN=ON -DCMAKE_C_COMPILER=$(TSAN_CC) \
	  -DCMAKE_CXX_COMPILER=$(TSAN_CXX) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(TSAN_JOBS) --target $(addprefix test_,$(TSAN_SUITES)) vuddmapid vuddmapid_shipped
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(TSAN_JOBS) --timeout 1200 \
	    -L '^($(subst $(eval) ,|,$(TSAN_SUITES)))$$'

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The programs and their message catalogue into $(DESTDIR)$(PREFIX)/bin; the
# programs find their files in /opt/velmar/zim/client/ba/bin, the default.
.PHONY: install uninstall
PREFIX ?= /opt/velmar/zim/client/ba

install: configure
	cmake --build $(BUILD) -j $(JOBS) --target vud_programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall: configure
	DESTDIR="$(DESTDIR)" cmake -DPREFIX="$(PREFIX)" -P $(BUILD)/vud_uninstall.cmake

clean:
	rm -rf $(BUILD)

# The main job on one node, end to end, in private namespaces (root):
# scripts/demo.  DEMO_BIG_MB sets the size of its large file (1024).
.PHONY: demo
demo: deps
	@$(MAKE) --no-print-directory build
	BUILD="$(abspath $(BUILD))" scripts/demo
