# The commands people type. Everything else is CMake (build/) and ctest.
BUILD ?= build/main
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make install / uninstall: for the current user by default; PREFIX=/usr for the whole system.
PREFIX ?= $(HOME)/.local
DESTDIR ?=
PURGE ?=

.PHONY: all bootstrap configure build test run demo bench install uninstall package format \
	clean FORCE

all: build

# Stamps in the build folder: the bootstrap runs again only when its lists change (or the page's
# packages or the chosen Node.js are gone), the configure only when its inputs or CMAKE_FLAGS change. Once configured,
# the build itself notices changed CMake files too.
BOOT_STAMP := $(BUILD)/.stamp-bootstrap
CONF_STAMP := $(BUILD)/.stamp-configure
FLAGS_FILE := $(BUILD)/.cmake-flags
BOOT_INPUTS := scripts/bootstrap scripts/apt-packages.txt scripts/node/package-lock.json \
	$(wildcard ui/package.json ui/package-lock.json tests/fuzz/url-oracle/package-lock.json)
CONF_INPUTS := CMakeLists.txt $(wildcard cmake/*.cmake cmake/modules/*.cmake) $(FLAGS_FILE)

$(BOOT_STAMP): $(BOOT_INPUTS) $(if $(and $(wildcard ui/node_modules),$(wildcard build/node/bin/npm)),,FORCE)
	@scripts/bootstrap
	@mkdir -p $(@D) && touch $@

# Rewritten only when the flags differ, so that its date says when they last changed.
$(FLAGS_FILE): FORCE
	@mkdir -p $(@D)
	@echo '$(CMAKE_FLAGS)' | cmp -s - $@ 2>/dev/null || echo '$(CMAKE_FLAGS)' >$@

$(CONF_STAMP): $(BOOT_STAMP) $(CONF_INPUTS)
	@cmake -S . -B $(BUILD) -G Ninja -DQM_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@touch $@

bootstrap: $(BOOT_STAMP)

configure: $(CONF_STAMP)

build: $(CONF_STAMP)
	@cmake --build $(BUILD) -j $(JOBS)

# Every test of the project in one ctest run: unit, integration, page and end-to-end.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The program (and its page) only: no tests, no benchmarks.
run: $(CONF_STAMP)
	@cmake --build $(BUILD) -j $(JOBS) --target quillmote
	@$(BUILD)/quillmote

demo: $(CONF_STAMP)
	@cmake --build $(BUILD) -j $(JOBS) --target quillmote
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

# The program, its menu entry and its icons under PREFIX (DESTDIR stages them elsewhere).
install: $(CONF_STAMP)
	@cmake --build $(BUILD) -j $(JOBS) --target quillmote qm_install_data
	@DESTDIR='$(DESTDIR)' scripts/install install $(BUILD) '$(PREFIX)'

# Removes what `make install` put under DESTDIR and PREFIX; PURGE=1 also removes what the
# program wrote for this user (its data folder, its link registration and the keyring item).
uninstall:
	$(if $(filter-out 0 1,$(PURGE)),$(error PURGE is 1 (also remove your data) or 0, not "$(PURGE)"))
	@DESTDIR='$(DESTDIR)' scripts/install uninstall $(BUILD) '$(PREFIX)' $(if $(filter 1,$(PURGE)),--purge)

# A Debian package of the program in $(BUILD).
package: $(CONF_STAMP)
	@cmake --build $(BUILD) -j $(JOBS) --target quillmote qm_install_data
	@cd $(BUILD) && cpack -G DEB

# Formats every C++ file of the repository with its .clang-format (ctest's format_check checks).
format:
	@scripts/format

clean:
	@rm -rf build
