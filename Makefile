# Front door of the build: make, make test, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test bench clean format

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

bench: deps
	cmake -S . -B $(BUILD) -DVUD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vud_bench
	$(BUILD)/vud_bench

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
