# Ombri: `make` builds the image and the host build, `make test` runs every test,
# `make run` boots the image under QEMU, `make fuzz` fuzzes every parser of outside input for
# FUZZ_S seconds each (FUZZ_JOBS at a time), `make bench` runs every benchmark once and prints
# one table of our figures against their peers. A missing dependency is installed first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
BOOTARGS ?=
CC_HOST ?= clang-14
CXX_HOST ?= clang++-14
FUZZ_S ?= 120
FUZZ_JOBS ?= 4

.PHONY: all deps host image test test-host test-qemu fuzz bench run clean

all: host image

deps:
	@tools/install-deps --check || tools/install-deps

$(BUILD)/host/build.ninja: | deps
	cmake -S . -B $(BUILD)/host -G Ninja -DOMBRI_BUILD=host -DCMAKE_C_COMPILER=$(CC_HOST) \
		-DCMAKE_CXX_COMPILER=$(CXX_HOST) -DOMBRI_IMAGE_DIR=$(abspath $(BUILD))/image $(CMAKE_FLAGS)

$(BUILD)/image/build.ninja: | deps
	cmake -S . -B $(BUILD)/image -G Ninja -DOMBRI_BUILD=image \
		-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-none-elf.cmake $(CMAKE_FLAGS)

host: deps $(BUILD)/host/build.ninja
	ninja -C $(BUILD)/host -j $(JOBS)

image: deps $(BUILD)/image/build.ninja
	ninja -C $(BUILD)/image -j $(JOBS)

# Every test: host unit tests, in-kernel tests and boot tests under QEMU.
test: all
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure

test-host: host
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure -L host

test-qemu: all
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure -L qemu

# Every fuzz target for a bounded time: executions, coverage and findings per target.
fuzz: host
	python3 tools/fuzz-run --build $(BUILD)/host --time $(FUZZ_S) --jobs $(FUZZ_JOBS)

# Every benchmark, host and in-kernel, once: one table of path, ours, peer and ratio.
bench: all
	python3 tools/bench-run --build $(BUILD)

# Boots the production image with the test initramfs, whose /init takes commands on the
# console ("shell"); BOOTARGS="..." adds to the command line.
run: image
	python3 tools/qemu-run --image $(BUILD)/image/Image --initramfs $(BUILD)/image/usr/initramfs.cpio.gz \
		--interactive --bootargs "shell $(BOOTARGS)"

clean:
	rm -rf $(BUILD)/host $(BUILD)/image
