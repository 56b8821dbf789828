# Runtime services on EDK II from flash, on a CPU with PAN and on one without (whose user
# access switches TTBR0, which a firmware call must follow), with the clock started at a
# known time. The first boot writes a variable into a fresh store, the reader finds it in
# the file, the second boot on the same store reads and deletes it, the reader finds it gone.
# The suite's buggy stand-in services warn and print on purpose.
set(efi_guid 3c8b859e-f154-4d0b-9a5e-0ef154010203)
set(efi_standins --allow-warning
  --expect "\\[Firmware Bug\\]: register x18 corrupted by EFI standin_x18"
  --expect "WARNING: CPU: .* efi_call_virt_check_flags"
  --expect "efi: \\[Firmware Bug\\]: IRQ flags corrupted \\(0x000000[0-9a-f]{2}=>0x000000[0-9a-f]{2}\\) by EFI standin_irq")
foreach(cpu cortex-a76 cortex-a57)
  set(store ${CMAKE_BINARY_DIR}/qemu-logs/efi-vars-${cpu}.fd)
  # The firmware from flash is slow to start, most of all on a first, empty store: on a busy
  # machine its own start-up alone can take a minute.
  set(run --uefi --cpu ${cpu} --smp 2 --pflash ${store} --rtc-base 2020-02-29T12:00:00 --ktest efi_runtime --timeout 240
    --param ktest.rtc=1 --param ktest.pflash=1 --expect "Remapping and enabling EFI services\\." ${efi_standins})
  ombri_qemu_test(NAME uefi.runtime.${cpu}.boot1 TIMEOUT 300 ARGS ${run} --pflash-new --param ktest.var_phase=1)
  add_test(NAME uefi.runtime.${cpu}.store1 COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/efi-vars ${store}
    --expect ${efi_guid} OmbriRuntimeTest "ombri variable store check")
  ombri_qemu_test(NAME uefi.runtime.${cpu}.boot2 TIMEOUT 300 ARGS ${run} --param ktest.var_phase=2)
  add_test(NAME uefi.runtime.${cpu}.store2 COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/efi-vars ${store}
    --absent ${efi_guid} OmbriRuntimeTest)
  set_tests_properties(uefi.runtime.${cpu}.boot1 PROPERTIES FIXTURES_SETUP efi_store_${cpu})
  set_tests_properties(uefi.runtime.${cpu}.store1 PROPERTIES LABELS qemu FIXTURES_REQUIRED efi_store_${cpu}
    DEPENDS uefi.runtime.${cpu}.boot1)
  set_tests_properties(uefi.runtime.${cpu}.boot2 PROPERTIES FIXTURES_REQUIRED efi_store_${cpu}
    DEPENDS uefi.runtime.${cpu}.store1)
  set_tests_properties(uefi.runtime.${cpu}.store2 PROPERTIES LABELS qemu FIXTURES_REQUIRED efi_store_${cpu}
    DEPENDS uefi.runtime.${cpu}.boot2)
endforeach()
# Entered at EL2: the same services from the EL1 kernel the stub drops to.
ombri_qemu_test(NAME uefi.runtime.el2 ARGS --uefi --el2 --ktest efi_runtime
  --expect "Remapping and enabling EFI services\\." ${efi_standins})
# Runtime services refused on the command line: no address space is built, and the
# wrappers give EFI_DEVICE_ERROR with one warning each.
ombri_qemu_test(NAME uefi.runtime.noruntime ARGS --uefi --bootargs "efi=debug,noruntime" --ktest efi_runtime
  --param ktest.noruntime=1 --expect "efi: Processing EFI memory map:"
  --expect "efi:   0x[0-9a-f]+-0x[0-9a-f]+ .Runtime Code       .RUN.  .  . "
  --expect "EFI runtime services will be disabled\\." ${efi_standins} --expect "efi: EFI Runtime Services are disabled!"
  --reject "Remapping and enabling EFI services")
ombri_qemu_test(NAME uefi.runtime.noefi ARGS --uefi --bootargs noefi --ktest efi_runtime
  --param ktest.noruntime=1 --expect "EFI runtime services will be disabled\\." ${efi_standins}
  --reject "Remapping and enabling EFI services")
ombri_qemu_test(NAME uefi.boot.efi_empty IMAGE Image ARGS --uefi --bootargs efi=
  --expect "efi: need at least one option" --expect "Remapping and enabling EFI services\\.")
# The firmware's frame buffer as the early console, on QEMU's ramfb through EDK II's GOP
# (its own messages reach the frame buffer only: the serial console that follows it does
# not replay them).
ombri_qemu_test(NAME uefi.efifb ARGS --uefi --ramfb --console earlycon=efifb --ktest efifb
  --expect "ktest: efifb [0-9]+x[0-9]+, last text row [0-9]+")
