# The NVMEM core and its providers over dtc-made trees of provider and consumer nodes.
ombri_dtc_fixture(nvmem_fixtures drivers/nvmem/tests/nvmem.dts)
ombri_host_test(drivers/nvmem/tests/nvmem_core_test.cpp LIBS fdt DEPENDS nvmem_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/nvmem/tests/nvmem_core_test.cpp)
# The SDAM and fuse-ROM providers: the register-trace hook is wrapped at link time, so the
# test sees each fuse read pass it.
ombri_host_test(drivers/nvmem/tests/nvmem_providers_test.cpp
  LIBS fdt "-Wl,--wrap=uncached_logk" DEPENDS nvmem_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS drivers/nvmem/tests/nvmem_providers_test.cpp)
# The fuse ROM over real memory, as a boot loader would describe it: a no-map region that
# QEMU's loader fills with fuse-rom.bin, and a "bnqe,dravik" node over it with a 16-byte cell,
# a bit field and a cell past the window, which is refused at boot while the others work.
set(fuse_node /fuse@6d000000)
set(fuse_rmem /reserved-memory/fuse@6d000000)
ombri_python3_test(NAME peer.python3.fuse_rom SCRIPT drivers/nvmem/tests/fuse_rom_peer.py
  FILES drivers/nvmem/tests/fuse-rom.bin ARGS --smp 4
  --dt-node ${fuse_rmem} --dt-set "/reserved-memory:#address-cells:2"
  --dt-set "/reserved-memory:#size-cells:2" --dt-set "/reserved-memory:ranges:"
  --dt-set "${fuse_rmem}:no-map:" --dt-set "${fuse_rmem}:reg:0 6d000000 0 1000"
  --dt-node ${fuse_node}/serial@100 --dt-node ${fuse_node}/calib@200 --dt-node ${fuse_node}/past@1000
  --dt-set-str "${fuse_node}:compatible:bnqe,dravik" --dt-set "${fuse_node}:reg:0 6d000000 0 1000"
  --dt-set "${fuse_node}:#address-cells:1" --dt-set "${fuse_node}:#size-cells:1"
  --dt-set "${fuse_node}/serial@100:reg:100 10"
  --dt-set "${fuse_node}/calib@200:reg:200 2" --dt-set "${fuse_node}/calib@200:bits:4 6"
  --dt-set "${fuse_node}/past@1000:reg:1000 4"
  --qemu-arg=-device --qemu-arg=loader,file=${CMAKE_SOURCE_DIR}/drivers/nvmem/tests/fuse-rom.bin,addr=0x6d000000,force-raw=on)
