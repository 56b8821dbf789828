# The persistent store across a warm reset: a 1 MiB ramoops region near the top of a 1 GiB
# machine (clear of the image, the tree and the initramfs), 16 KiB records, 16 KiB of
# console, 8 KiB of user messages, 16 parity bytes per block. The suite writes and panics in
# the first boot; the panic's restart resets the machine and the second boot checks the
# records (fs/pstore/tests/pstore_ktest.cpp).
set(pstore_node /reserved-memory/ramoops@7fe00000)
set(pstore_region --mem 1G --dt-node ${pstore_node} --dt-set "/reserved-memory:#address-cells:2"
  --dt-set "/reserved-memory:#size-cells:2" --dt-set "/reserved-memory:ranges:"
  --dt-set-str "${pstore_node}:compatible:ramoops" --dt-set "${pstore_node}:reg:0 0x7fe00000 0 0x100000"
  --dt-set "${pstore_node}:record-size:0x4000" --dt-set "${pstore_node}:console-size:0x4000"
  --dt-set "${pstore_node}:pmsg-size:0x2000" --dt-set "${pstore_node}:ecc-size:0x10")
# The machine's clock starts at 2026-06-01 12:00:00 UTC (1780315200): the dump's time lies
# between that and the second boot's now.
set(pstore_clock --rtc-base 2026-06-01T12:00:00 --param ktest.rtc_base=1780315200)
set(pstore_ram ${CMAKE_BINARY_DIR}/pstore/ram.img)
ombri_qemu_test(NAME ktest.pstore ARGS --ktest pstore --cpu cortex-a76 --smp 4 --reboots 1 ${pstore_clock}
  ${pstore_region} --mem-file ${pstore_ram} --timeout 180
  --expect "ramoops: using 0x100000@0x7fe00000, ecc: 16" --reject "in minidump")
set_tests_properties(ktest.pstore PROPERTIES FIXTURES_SETUP pstore_ram)
# The host's own reading of the region the run left in the RAM file: dump zone 0 at
# 0x7fe00000, 0x3fe00000 into RAM.
add_test(NAME fs.pstore.region_peer COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/pstore/tests/pstore_region_check.py
  ${pstore_ram} 0x3fe00000)
set_tests_properties(fs.pstore.region_peer PROPERTIES FIXTURES_REQUIRED pstore_ram LABELS qemu TIMEOUT 60)
# An oops in the first boot: its own dump, then the panic's (panic_on_oops is 1).
ombri_qemu_test(NAME ktest.pstore_oops ARGS --ktest pstore --cpu cortex-a76 --smp 4 --reboots 1 ${pstore_clock}
  ${pstore_region} --param ktest.pstore_mode=1 --timeout 180)
# A region the boot loader fills with a pattern before the kernel starts: every zone is reset
# or empty, no record shows, nothing breaks.
set(pstore_pattern ${CMAKE_BINARY_DIR}/pstore/pattern.bin)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/pstore)
execute_process(COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').write(bytes((i * 37 + 0xa5) & 0xff for i in range(1 << 20)))"
  ${pstore_pattern})
ombri_qemu_test(NAME ktest.pstore_filled ARGS --ktest pstore --cpu cortex-a76 --smp 4 ${pstore_region}
  --param ktest.pstore_mode=2 --qemu-arg=-device --qemu-arg=loader,file=${pstore_pattern},addr=0x7fe00000,force-raw=on
  --reject "in minidump")
# The backend's reading of its device-tree node, from dtc-built nodes.
ombri_dtc_fixture(ramoops_fixtures fs/pstore/tests/ramoops.dts)
ombri_host_test(fs/pstore/tests/ramoops_node_test.cpp LIBS fdt DEPENDS ramoops_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS fs/pstore/tests/ramoops_node_test.cpp)
