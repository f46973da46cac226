# Two entry points; everything else is in scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps page host clean

run: deps host
	$(BUILD)/orvanta

test: deps host
	scripts/test.sh

deps:
	scripts/install-deps.sh

page:
	npx vite build

host: page
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) dist
