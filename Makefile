# Thin wrapper around CMake; see README.md.
BUILD   ?= build
PREFIX  ?= /usr/local
CMAKE   ?= cmake
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

# The sanitized tree (AddressSanitizer and UndefinedBehaviorSanitizer, the
# default compiler) and the fuzzing tree (clang with libFuzzer), beside the
# main one.
ASAN_BUILD ?= $(BUILD)/asan
ASAN_TYPE  ?= Debug
FUZZ_BUILD ?= $(BUILD)/fuzz
CLANGXX    ?= clang++
FUZZ_TARGETS       := settings_fuzz answer_fuzz normal_form_fuzz journal_fuzz
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 5
# For the test programs that ctest starts in the sanitized tree: reports on
# standard error, where ctest shows them. (Every program of that tree starts
# with the options of tests/sanitize/default_options.cpp; the program under
# test, which the tests start with an environment of their own, keeps them
# and writes its reports to $(ASAN_BUILD)/sanitizer-logs.)
SANITIZER_ENV = ASAN_OPTIONS=log_path=stderr UBSAN_OPTIONS=log_path=stderr

# The trees that make check builds treat every warning as an error; the
# program's own build (make program, make install) and a plain cmake build
# never do.
WERROR = -DSETUPVT_WERROR=ON

# The program alone, in a tree of its own without the tests: what the demo
# runs and what is installed. It needs neither GoogleTest nor the time to
# compile the suite; GoogleTest is hidden from it, so that configuring fails
# should anything in that tree ask for it.
PROGRAM_BUILD ?= $(BUILD)/program

# The i386 build: the program and its fault-injection library, compiled with
# -m32 (Debian: g++-multilib). make check runs the tests that start the
# program against it too (ctest label i386); I386=no leaves it out.
I386_BUILD ?= $(BUILD)/i386
I386       ?= yes
I386_WERROR ?= OFF

comma := ,

.PHONY: all configure program program-i386 demo check test check-plain check-distribution check-sanitized \
        check-fuzz-smoke fuzz fuzz-build fuzz-smoke install bench clean

all: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DSETUPVT_I386_BUILD=$(abspath $(I386_BUILD)) $(WERROR)

program:
	@test -f $(PROGRAM_BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(PROGRAM_BUILD) \
	  -DSETUPVT_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(PROGRAM_BUILD) -j $(JOBS)

program-i386:
	@printf 'int main() {}\n' | $(CXX) -m32 -x c++ - -o /dev/null 2>/dev/null || \
	  { echo "program-i386: $(CXX) -m32 cannot build a program here (Debian: apt-get install g++-multilib)"; exit 1; }
	@test -f $(I386_BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(I386_BUILD) \
	  -DCMAKE_CXX_FLAGS="$$CXXFLAGS -m32" -DCMAKE_EXE_LINKER_FLAGS="$$LDFLAGS -m32" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$LDFLAGS -m32" -DSETUPVT_WERROR=$(I386_WERROR) \
	  -DSETUPVT_TESTS=OFF -DSETUPVT_FAULT_LIBRARY=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli
	$(CMAKE) --build $(I386_BUILD) -j $(JOBS)

demo: program
	bash tools/demo.sh $(BUILD) $(PROGRAM_BUILD)/setupVT

# make check: the suite in four tiers, each told in a line before it runs
# and counted in a line after it; the output of a failed test is shown once,
# everything else goes to a log in the tier's tree. One closing line adds
# up every tier: N passed, M failed (, K skipped), where each fuzz target's
# run counts as one test, and a tier that cannot run here (no
# dpkg-buildflags, no libFuzzer) as one skipped, or one for each fuzz
# target. A tier whose build fails counts as one failure. Each tier can be run
# alone (make check-plain, check-distribution, check-sanitized, fuzz-smoke);
# make test is the plain tier on the one tree $(BUILD), without the i386
# build.
RESULTS  = $(BUILD)/check-results
TIERS    = plain distribution sanitized fuzz-smoke
QUIETLY  = bash $(CURDIR)/tools/quietly.sh
TIER     = bash $(CURDIR)/tools/check_tier.sh

check:
	@rm -rf $(RESULTS)
	@for tier in $(TIERS); do \
	  $(MAKE) --no-print-directory check-$$tier 2>&1 | grep -vE '^g?make(\[[0-9]+\])?: (\*\*\*|Target .* not remade)'; \
	done; true
	@bash tools/check_summary.sh $(RESULTS) $(TIERS)

test:
	@$(MAKE) --no-print-directory check-plain I386=no

check-fuzz-smoke: fuzz-smoke

# The suite on the plain build and, with I386=yes, its tests that start the
# program against the i386 build too. Where the kernel cannot run i386
# programs, those are left out (and counted as skipped) with a note:
# tools/i386_emulation.sh, run as root, has them run under qemu-user.
check-plain:
	@echo "plain: every test on the build in $(BUILD)$(if $(filter yes,$(I386)),$(comma) and those that start the program also on the i386 build in $(I386_BUILD))"
	@$(QUIETLY) $(BUILD)/build.log $(MAKE) --no-print-directory all $(if $(filter yes,$(I386)),program-i386 I386_WERROR=ON)
	@leave_out= more=0; \
	  if [ "$(I386)" != yes ]; then leave_out="-LE i386"; \
	  elif ! bash tools/i386_emulation.sh --check; then \
	    echo "plain: this kernel cannot run i386 programs; their tests are left out (tools/i386_emulation.sh)"; \
	    leave_out="-LE i386"; more=$$(cd $(BUILD) && ctest -N -L i386 | grep -c ' Test *#'); \
	  fi; \
	  MORE_SKIPPED=$$more $(TIER) plain $(BUILD) $(RESULTS)/plain -j $(JOBS) $$leave_out

# The program and its tests built as Debian builds them, with the flags of
# dpkg-buildflags (package dpkg-dev; CPPFLAGS folded into CXXFLAGS, as
# Debian's CMake helper passes them, and the build type None, which adds no
# flags of its own) and -Werror, then the tests run against that build.
DIST_BUILD ?= $(BUILD)/distribution
DPKG_FLAGS  = CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
              LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)"
check-distribution:
	@echo "distribution: the program and its tests built with the flags of dpkg-buildflags and -Werror in $(DIST_BUILD), and run"
	@if ! command -v dpkg-buildflags >/dev/null; then \
	  echo "distribution: skipped: no dpkg-buildflags (Debian: dpkg-dev)"; \
	  mkdir -p $(RESULTS) && echo "0 0 1" >$(RESULTS)/distribution; exit 0; fi; \
	  test -f $(DIST_BUILD)/CMakeCache.txt || $(DPKG_FLAGS) $(QUIETLY) $(DIST_BUILD)/build.log \
	    $(CMAKE) -S . -B $(DIST_BUILD) -DCMAKE_BUILD_TYPE=None $(WERROR) || exit 1; \
	  $(QUIETLY) $(DIST_BUILD)/build.log $(CMAKE) --build $(DIST_BUILD) -j $(JOBS) || exit 1; \
	  $(TIER) distribution $(DIST_BUILD) $(RESULTS)/distribution -j $(JOBS)

# The suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Any sanitizer report fails: in a test program it aborts that test; one from
# the program under test lands in sanitizer-logs, which must stay empty, and
# counts as one failure.
check-sanitized:
	@echo "sanitized: every test on a build with AddressSanitizer and UndefinedBehaviorSanitizer in $(ASAN_BUILD); any report fails"
	@test -f $(ASAN_BUILD)/CMakeCache.txt || $(QUIETLY) $(ASAN_BUILD)/build.log $(CMAKE) -S . -B $(ASAN_BUILD) \
	  -DCMAKE_BUILD_TYPE=$(ASAN_TYPE) -DSETUPVT_SANITIZE=ON $(WERROR)
	@$(QUIETLY) $(ASAN_BUILD)/build.log $(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	@rm -rf $(ASAN_BUILD)/sanitizer-logs && mkdir -m 1777 $(ASAN_BUILD)/sanitizer-logs
	@$(SANITIZER_ENV) SANITIZER_LOGS=$(ASAN_BUILD)/sanitizer-logs \
	  $(TIER) sanitized $(ASAN_BUILD) $(RESULTS)/sanitized -j $(JOBS)

# make fuzz [FUZZ_SECONDS=n]: builds the fuzz targets and runs each (at once)
# for n seconds, from its seed corpus in tests/fuzz/corpus/<target>. New
# inputs go to $(FUZZ_BUILD)/corpus/<target>, crashes to
# $(FUZZ_BUILD)/artifacts, each target's output to $(FUZZ_BUILD)/<target>.log.
fuzz: fuzz-build
	@$(MAKE) --no-print-directory -j $(JOBS) $(addprefix fuzz-run-,$(FUZZ_TARGETS))

fuzz-build:
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSETUPVT_FUZZ=ON -DSETUPVT_TESTS=OFF $(WERROR)
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

# One target's run; its result (passed or failed) in $(FUZZ_BUILD)/<target>.result.
# FUZZ_QUIET=yes leaves out the line of statistics.
fuzz-run-%:
	@mkdir -p $(FUZZ_BUILD)/corpus/$* $(FUZZ_BUILD)/artifacts
	@rm -f $(FUZZ_BUILD)/$*.result
	@$(if $(FUZZ_QUIET),,echo "fuzz: $* for $(FUZZ_SECONDS) s")
	@$(FUZZ_BUILD)/tests/fuzz/$* -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  -print_final_stats=1 -artifact_prefix=$(abspath $(FUZZ_BUILD))/artifacts/$*- \
	  $(FUZZ_BUILD)/corpus/$* tests/fuzz/corpus/$* >$(FUZZ_BUILD)/$*.log 2>&1 \
	  || { echo failed >$(FUZZ_BUILD)/$*.result; echo "---- fuzz target $*: failed"; tail -n 60 $(FUZZ_BUILD)/$*.log; \
	       echo "fuzz: $* failed; see $(FUZZ_BUILD)/$*.log"; exit 1; }
	@echo passed >$(FUZZ_BUILD)/$*.result
	@$(if $(FUZZ_QUIET),,echo "fuzz: $* done: $$(grep -E '^#[0-9]+[[:space:]]+DONE' $(FUZZ_BUILD)/$*.log | tr -s ' \t' ' ')")

# A few seconds of each fuzz target, where clang and its libFuzzer are
# there; each target's run counts as one test.
fuzz-smoke:
	@echo "fuzz smoke: each of the $(words $(FUZZ_TARGETS)) libFuzzer targets for $(FUZZ_SMOKE_SECONDS) s on a clang build in $(FUZZ_BUILD)"
	@mkdir -p $(RESULTS)
	@if command -v $(CLANGXX) >/dev/null 2>&1 && \
	    [ -f "$$($(CLANGXX) -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$$(uname -m).a" ]; then \
	  $(QUIETLY) $(FUZZ_BUILD)/build.log $(MAKE) --no-print-directory fuzz-build || exit 1; \
	  $(MAKE) --no-print-directory -j $(JOBS) -k FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) FUZZ_QUIET=yes \
	    $(addprefix fuzz-run-,$(FUZZ_TARGETS)); \
	  passed=$$(cat $(addprefix $(FUZZ_BUILD)/,$(addsuffix .result,$(FUZZ_TARGETS))) 2>/dev/null | grep -c '^passed$$'); \
	  failed=$$(($(words $(FUZZ_TARGETS)) - passed)); \
	  echo "$$passed $$failed 0" >$(RESULTS)/fuzz-smoke; \
	  echo "fuzz smoke: $$passed passed, $$failed failed (each target's output: $(FUZZ_BUILD)/<target>.log)"; \
	  [ $$failed -eq 0 ]; \
	else \
	  echo "fuzz smoke: skipped: no $(CLANGXX) with libFuzzer (Debian: clang, libclang-rt-14-dev)"; \
	  echo "0 0 $(words $(FUZZ_TARGETS))" >$(RESULTS)/fuzz-smoke; \
	fi

install: program
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(PROGRAM_BUILD) --prefix $(PREFIX)

# make bench [BASELINE=path/to/setupVT]: the program's tree alone, measured
# against the targets (bench/bench.py), BASELINE beside it where given. The
# report goes to $(BUILD)/bench/RESULTS.md; make bench-record keeps it as
# bench/RESULTS.md. Nothing is installed: a missing tool is named with its
# package.
BENCH_DIR ?= $(BUILD)/bench

bench: program
	bash bench/run.sh $(PROGRAM_BUILD)/setupVT $(BENCH_DIR) "$(BASELINE)"

.PHONY: bench-record
bench-record: bench
	cp $(BENCH_DIR)/RESULTS.md bench/RESULTS.md

# make faults: each one-line fault of tests/faults/ in a scratch copy of the
# tree (build/faults), where the plain tier must fail; not part of make
# check (it builds and tests the tree once for each fault).
.PHONY: faults
faults:
	@JOBS=$(JOBS) bash tools/run_faults.sh $(abspath $(BUILD))/faults

# make golden INPUT=tests/files/golden/NAME.ini: prints what the model of
# the settings rules makes of a new golden input, for review; the expected
# file beside it is written by hand.
.PHONY: golden
golden: configure
	@test -n "$(INPUT)" || { echo "golden: name the input: make golden INPUT=tests/files/golden/NAME.ini"; exit 2; }
	@$(CMAKE) --build $(BUILD) --target golden_print -j $(JOBS) >/dev/null
	@$(BUILD)/tests/golden_print $(INPUT)

clean:
	rm -rf $(BUILD)
