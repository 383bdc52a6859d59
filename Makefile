# The two commands of the README, and a few more for developers.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build test demo bench test-sanitize test-tsan fuzz install package clean

all: build

setup:
	@scripts/setup

# The program with its tests; the test servers are installed only here.
build:
	@scripts/setup test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@scripts/demo $(BUILD)/orbpush

bench:
	@scripts/setup test bench
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBPUSH_BENCH=ON -DORBPUSH_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/bench build-bench

test-sanitize:
	@scripts/setup test
	@cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBPUSH_SANITIZE=ON >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The runs with several connections, under ThreadSanitizer: the program and
# the tests that drive it, without the window.
TSAN_TESTS ?= ThreadRule|FolderMode|FolderServers|FtpsFolderMode|SigtermStopsEveryConnection|SftpSharedClient|SftpRealServer|Sftp\.|SftpModes|MirrorTree|ConnectionLimit|Pool|HiddenLink|Resume
test-tsan:
	@scripts/setup test
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBPUSH_TSAN=ON -DORBPUSH_WITH_QT=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target orbpush core_tests e2e_tests sftpclient_tests engine_tests
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -R '$(TSAN_TESTS)'

FUZZ_SECONDS ?= 60
fuzz:
	@scripts/setup fuzz
	@CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBPUSH_FUZZ=ON \
	  -DORBPUSH_TESTS=OFF -DORBPUSH_WITH_QT=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

# The program alone: no tests are built and no test server is installed.
RELEASE ?= build-release
install:
	@scripts/setup
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBPUSH_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)
	@cmake --install $(RELEASE)

# The Debian packages orbpush and orbpush-gui, in $(RELEASE)/.
package:
	@scripts/setup package
	@cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBPUSH_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)
	@cd $(RELEASE) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(RELEASE) build-bench build-sanitize build-tsan build-fuzz
