# Boots through the UEFI firmware under QEMU: the stub's in-kernel checks of what it left
# in the device tree, with and without an RNG, with "nokaslr", at EL2, and plain boots.
set(banner "Ombri version 5\\.4\\.233-wnxt-perf \\(.*@.*\\) \\(.*\\) #1 SMP PREEMPT .*")
set(booting "Booting Ombri on physical CPU 0x0000000000 \\[0x[0-9a-f]{8}\\]")
set(stub "EFI stub: Booting Ombri Kernel\\.\\.\\.")
# The suite sums the region after the initcalls: "retain_initrd" keeps the unpacker from
# handing its pages back first.
set(initrds --uefi-initrd ${CMAKE_SOURCE_DIR}/tools/qemu-run --uefi-initrd ${CMAKE_SOURCE_DIR}/tools/check-image
  --param retain_initrd)

# The kernel's reading of the firmware: its vendor, the tables it knows, the seed it feeds.
set(firmware --expect "efi: EFI v2\\.70 by EDK II" --expect "efi: .* RNG=0x[0-9a-f]+ .*MEMRESERVE=0x[0-9a-f]+"
  --expect "efi: seeding entropy pool" --expect "Remapping and enabling EFI services\\.")
ombri_qemu_test(NAME uefi.boot.el1 IMAGE Image ARGS --uefi --expect ${stub} --expect ${booting} --expect ${banner} ${firmware})
ombri_qemu_test(NAME uefi.boot.el2 IMAGE Image ARGS --uefi --el2 --expect ${stub} --expect ${booting} --expect ${banner} ${firmware})
ombri_qemu_test(NAME uefi.ktest.rng ARGS --uefi --ktest efi_stub --param ktest.rng=1 --param ktest.word=grüße
  ${initrds} --expect ${stub} --expect "EFI stub: Using DTB from configuration table")
ombri_qemu_test(NAME uefi.ktest.norng ARGS --uefi --no-rng --ktest efi_stub
  --expect "EFI stub: EFI_RNG_PROTOCOL unavailable, no randomness supplied")
ombri_qemu_test(NAME uefi.ktest.nokaslr ARGS --uefi --bootargs nokaslr --ktest efi_stub --param ktest.rng=1
  ${initrds} --initrd-slash forward --expect "EFI stub: KASLR disabled on kernel command line")
# Entered at EL2 by the firmware; "nokaslr" keeps the kernel at its link address for the
# entry checks.
ombri_qemu_test(NAME uefi.ktest.el2 ARGS --uefi --el2 --bootargs nokaslr --ktest efi_stub,head
  --param ktest.rng=1 --param ktest.boot_mode=0xe12 ${initrds})
