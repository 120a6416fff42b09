# The two commands for users: `make demo` and `make test`. Each installs what is
# missing first (Debian packages; needs root or sudo), then builds what it needs.
SHELL := /bin/bash
ROOT := $(CURDIR)
BUILD := $(ROOT)/build
JOBS ?= $(shell nproc)

# The word sizes built and tested. Each has four CMake build directories in
# $(BUILD), named <kind><bits>:
#   win<bits>   the product DLLs and import libraries, and the tests under Wine
#   host<bits>  unit tests against the stand-in, with ASan and UBSan
#   jvm<bits>   the libraries as shared objects for the JVM tests (RW_JVM=ON)
#   fuzz<bits>  the fuzzer and its coverage build (RW_FUZZ=ON)
# and names below its toolchain files (cmake/<name>.cmake) and its JDK. Another
# word size is one more entry in BITS with these four settings: every rule
# below is written once for all of them. Wine's settings are not here: each win
# build holds them in its wine-run (see cmake/wine-run.sh).
BITS := 32 64
# The word sizes of BITS whose win build (the product, dist, demo and the Wine
# tier) is made and tested; the host, JVM and fuzz builds exist for all of BITS.
WIN_BITS := 32 64
WIN_TOOLCHAIN_32 := mingw-i686
WIN_TOOLCHAIN_64 := mingw-x86_64
HOST_TOOLCHAIN_32 := host32
HOST_TOOLCHAIN_64 := host64
FUZZ_TOOLCHAIN_32 := host32-clang
FUZZ_TOOLCHAIN_64 := host64-clang
JDK_32 := /usr/lib/jvm/java-17-openjdk-i386
JDK_64 := /usr/lib/jvm/java-17-openjdk-amd64

# The tiers of `make test`, in the order they run: test-<tier> runs one. The
# last, repro, builds the shipped files of every word size of WIN_BITS twice
# and compares them (tests/dist/reproducible.sh).
TIERS := $(foreach b,$(BITS),unit$(b) $(if $(filter $(b),$(WIN_BITS)),wine$(b)) jvm$(b) fuzz$(b)) repro

# The timeout of tests that have none of their own: the reliability runs, whose
# length depends on the size they run at (see tests/CMakeLists.txt).
SHORT_TIMEOUT := 300
FULL_TIMEOUT := 3600

# Builds in <build dir> (all targets, or those named), showing only what the
# compilers and commands print.
ninja = ninja -C $(BUILD)/$(1) -j$(JOBS) --quiet $(2)
# "win" when the word size <bits> has a win build (see WIN_BITS), else nothing.
win_of = $(if $(filter $(1),$(WIN_BITS)),win)

.PHONY: all deps configure dist demo test test-unit test-wine test-jvm test-fuzz test-repro fuzz-long reliability clean

all: dist

deps:
	@$(ROOT)/tools/install-deps.sh

# ---------------------------------------------------------------- build directories
cmake_configure = cmake -S $(ROOT) -B $(BUILD)/$(1) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/$(2).cmake \
                  -DRW_JDK=$(JDK_$(3)) $(4) >/dev/null
$(BUILD)/win%/build.ninja: | deps
	@$(call cmake_configure,win$*,$(WIN_TOOLCHAIN_$*),$*,-DCMAKE_BUILD_TYPE=Release)
$(BUILD)/host%/build.ninja: | deps
	@$(call cmake_configure,host$*,$(HOST_TOOLCHAIN_$*),$*,-DCMAKE_BUILD_TYPE=Debug)
$(BUILD)/jvm%/build.ninja: | deps
	@$(call cmake_configure,jvm$*,$(HOST_TOOLCHAIN_$*),$*,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRW_JVM=ON)
$(BUILD)/fuzz%/build.ninja: | deps
	@$(call cmake_configure,fuzz$*,$(FUZZ_TOOLCHAIN_$*),$*,-DRW_FUZZ=ON)

# Every build directory, configured. Naming them here also keeps make from
# taking them for intermediate files of the rules below and deleting them.
configure: $(foreach b,$(BITS),$(foreach kind,$(call win_of,$(b)) host jvm fuzz,$(BUILD)/$(kind)$(b)/build.ninja))

# ---------------------------------------------------------------- the product
# The three DLLs, the public headers and the import libraries, in dist/win<bits>/,
# and the release archive dist/runwarden-<version>-win<bits>.zip.
dist: $(WIN_BITS:%=dist%)
dist%: $(BUILD)/win%/build.ninja
	@$(call ninja,win$*,dist)

# The walk-through, under Wine (the target run_demo of the win build).
demo: $(WIN_BITS:%=demo%)
demo%: dist%
	@$(call ninja,win$*,run_demo)

# ---------------------------------------------------------------- tests
# Every tier runs, whatever happened to the ones before it; the last line
# counts the tiers that passed and those that failed, and any failure fails
# `make test`.
test:
	@passed=0; failed=(); \
	for tier in $(TIERS); do \
	    if $(MAKE) --no-print-directory test-$$tier; then \
	        passed=$$((passed + 1)); \
	    else \
	        failed+=("$$tier"); echo "make test: tier $$tier FAILED" >&2; \
	    fi; \
	done; \
	echo "tiers: $$passed passed, $${#failed[@]} failed$${failed:+ ($${failed[*]})}"; \
	[ $${#failed[@]} -eq 0 ]

test-unit: $(BITS:%=test-unit%)
test-unit%: $(BUILD)/host%/build.ninja
	@$(call ninja,host$*)
	@cd $(BUILD)/host$* && ctest --output-on-failure --timeout $(SHORT_TIMEOUT) -j$(JOBS)

test-wine: $(WIN_BITS:%=test-wine%)
test-wine%: $(BUILD)/win%/build.ninja
	@$(call ninja,win$*)
	@cd $(BUILD)/win$* && ctest --output-on-failure --timeout $(SHORT_TIMEOUT)

test-jvm: $(BITS:%=test-jvm%)
test-jvm%: $(BUILD)/jvm%/build.ninja
	@$(call ninja,jvm$*)
	@RW_JDK=$(JDK_$*) $(ROOT)/tests/jvm/run.sh $(BUILD)/jvm$*

test-fuzz: $(BITS:%=test-fuzz%)
# 20 seconds for each word size, which keeps `make test` within its time.
FUZZ_TEST_SECONDS := 20
test-fuzz%: $(BUILD)/fuzz%/build.ninja
	@$(ROOT)/tests/fuzz/run.sh $(BUILD)/fuzz$* $(FUZZ_TEST_SECONDS)

# Reproducible builds: two copies of the tree at different paths, each built
# from scratch (only the release archive and what it holds) for every word size
# of WIN_BITS; the DLLs, import libraries and archives must be identical. The
# copies and their builds live in $(BUILD)/repro while it runs.
test-repro: | deps
	@$(ROOT)/tests/dist/reproducible.sh $(BUILD)/repro $(foreach b,$(WIN_BITS),$(b):$(WIN_TOOLCHAIN_$(b)):$(JDK_$(b)))

# Not part of `make test`: each parser of untrusted bytes fuzzed on its own for
# FUZZ_SECONDS (from the committed seeds), then the coverage its corpus reaches.
FUZZ_SECONDS ?= 600
fuzz-long: $(BITS:%=fuzz-long%)
fuzz-long%: $(BUILD)/fuzz%/build.ninja
	@$(ROOT)/tests/fuzz/long.sh $(BUILD)/fuzz$* $(FUZZ_SECONDS)

# Not part of `make test` (which runs the same programs at a short size): the
# tests labelled `reliability` at full size, minutes. Under Wine against the
# shipped DLLs: the leak loops, the tree-kill soak and the concurrency run; on
# the host: the concurrency run. Each prints its figures as "[reliability] ..."
# lines.
reliability: $(BITS:%=reliability%)
.SECONDEXPANSION:
reliability%: $$(foreach kind,$$(call win_of,$$*) host,$(BUILD)/$$(kind)$$*/build.ninja)
	@$(foreach kind,$(call win_of,$*) host,$(call ninja,$(kind)$*);)
	@status=0; \
	for build in $(foreach kind,$(call win_of,$*) host,$(kind)$*); do \
	    (cd $(BUILD)/$$build && RW_RELIABILITY=full ctest -L reliability --timeout $(FULL_TIMEOUT) --verbose) || status=1; \
	done; \
	exit $$status

clean:
	rm -rf $(BUILD) $(ROOT)/dist
