# Thin wrapper around CMake; see README.md.
BUILD   ?= build
PREFIX  ?= /usr/local
CMAKE   ?= cmake
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure demo check install bench fuzz clean

all: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || $(CMAKE) -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)

demo: all
	bash tools/demo.sh $(BUILD)

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: all
	DESTDIR=$(DESTDIR) $(CMAKE) --install $(BUILD) --prefix $(PREFIX)

bench: all
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
