# The two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build run test test-slow bench screenshot preview clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/kelvane

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-slow: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L slow

bench: build
	./scripts/run-benchmarks $(BUILD)

screenshot: build
	./scripts/screenshots $(BUILD)

# The page in an ordinary browser with sample data, on 127.0.0.1 (PREVIEW_PORT, default 4173).
preview: deps
	node ui/scripts/preview.js

clean:
	rm -rf $(BUILD)
