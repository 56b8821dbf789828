# Ombri: `make` builds the image and the host build, `make test` runs every test,
# `make run` boots the image under QEMU to a busybox shell, `make fuzz` fuzzes every parser
# of outside input for FUZZ_S seconds each (FUZZ_JOBS at a time), `make bench` runs every
# benchmark once and prints one table of our figures against their peers. A missing
# dependency is installed first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
BOOTARGS ?=
CC_HOST ?= clang-14
CXX_HOST ?= clang++-14
FUZZ_S ?= 120
FUZZ_JOBS ?= 4
# `make run`: the busybox user space of ABI (arm64, or armhf for 32-bit programs), or the
# archive INITRAMFS names instead; SMP CPUs of the CPU model.
ABI ?= arm64
INITRAMFS ?=
SMP ?= 4
CPU ?= cortex-a76
BUSYBOX_ABIS := arm64 armhf
BUSYBOX_DIR := build/busybox
ifneq ($(filter run,$(MAKECMDGOALS)),)
ifeq ($(filter $(ABI),$(BUSYBOX_ABIS)),)
$(error ABI=$(ABI): make run boots one of $(BUSYBOX_ABIS))
endif
endif

.PHONY: all deps host image test test-long test-host test-qemu fuzz bench run clean

all: host image

deps:
	@tools/install-deps --check || tools/install-deps

$(BUILD)/host/build.ninja: | deps
	cmake -S . -B $(BUILD)/host -G Ninja -DOMBRI_BUILD=host -DCMAKE_C_COMPILER=$(CC_HOST) \
		-DCMAKE_CXX_COMPILER=$(CXX_HOST) -DOMBRI_IMAGE_DIR=$(abspath $(BUILD))/image $(CMAKE_FLAGS)

$(BUILD)/image/build.ninja: | deps
	cmake -S . -B $(BUILD)/image -G Ninja -DOMBRI_BUILD=image \
		-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-none-elf.cmake $(CMAKE_FLAGS)

# The host build packs programs of the image build into its test archives: the image first.
host: deps $(BUILD)/host/build.ninja image
	ninja -C $(BUILD)/host -j $(JOBS)

image: deps $(BUILD)/image/build.ninja
	ninja -C $(BUILD)/image -j $(JOBS)

# Every test: host unit tests, in-kernel tests and boot tests under QEMU (not the longer suite).
test: all
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure -LE long

# The longer suite: the seeded runs too long for every test run (the 240 ext4 crash-consistency cuts).
test-long: all
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure -L long

test-host: host
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure -L host

test-qemu: all
	ctest --test-dir $(BUILD)/host -j $(JOBS) --output-on-failure -L qemu -LE long

# Every fuzz target for a bounded time: executions, coverage and findings per target.
fuzz: host
	python3 tools/fuzz-run --build $(BUILD)/host --time $(FUZZ_S) --jobs $(FUZZ_JOBS)

# Every benchmark, host and in-kernel, once: one table of path, ours, peer and ratio.
bench: all
	python3 tools/bench-run --build $(BUILD)

# The initramfs of `make run`: busybox with a link per applet it has, and usr/shell's files.
$(BUILD)/run/initramfs-%.cpio.gz: tools/busybox-applets tools/mkinitramfs $(wildcard usr/shell/*) | deps
	@mkdir -p $(BUILD)/run
	python3 tools/busybox-applets $(abspath $(BUSYBOX_DIR))/$*/bin/busybox -o $(BUILD)/run/applets-$*.list
	python3 tools/mkinitramfs -o $@ --src usr/shell usr/shell/initramfs.list $(BUILD)/run/applets-$*.list

# Boots the production image on the busybox shell (or on INITRAMFS); BOOTARGS="..." adds to
# the command line. `poweroff` in the shell ends the run, as does Ctrl-A x.
run_initramfs = $(or $(INITRAMFS),$(BUILD)/run/initramfs-$(ABI).cpio.gz)
run: image $(if $(INITRAMFS),,$(BUILD)/run/initramfs-$(ABI).cpio.gz)
	python3 tools/qemu-run --image $(BUILD)/image/Image --initramfs $(run_initramfs) \
		--cpu $(CPU) --smp $(SMP) --interactive --bootargs "$(BOOTARGS)"

clean:
	rm -rf $(BUILD)/host $(BUILD)/image
