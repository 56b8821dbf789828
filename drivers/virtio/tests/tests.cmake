# Virtio host tests (the bus over a transport model, the rings against a device side), and
# the in-kernel suite against QEMU's virtio-blk-device over the test image's virtio-mmio
# transport: 4 MiB of seeded bytes opened as a snapshot, so every run reads the same disk,
# and Python's CRC-32 of the reads the suite makes; one more run writes a copy, which Python
# checks after QEMU has exited.
foreach(t virtio_test virtio_ring_test)
  ombri_host_test(drivers/virtio/tests/${t}.cpp)
  list(APPEND OMBRI_CUSTOM_TESTS drivers/virtio/tests/${t}.cpp)
endforeach()

set(vblk_disk ${CMAKE_BINARY_DIR}/vblk-disk.img)
execute_process(COMMAND python3 -c "
import random, zlib
data = random.Random(158).randbytes(4 << 20)
open('${vblk_disk}', 'wb').write(data)
crc = 0
for i in range(512):
    s = (i * 2654435761 + 158) % (8192 - 8)
    crc = zlib.crc32(data[s * 512:s * 512 + 4096], crc)
print('0x%08x' % crc, end='')
" OUTPUT_VARIABLE vblk_crc)

# ombri_vblk_test(NAME PACKED INDIRECT EVENT [DISK]): one run with the ring layout QEMU
# offers, over a snapshot of the seeded disk, or over DISK itself when given.
function(ombri_vblk_test name packed indirect event)
  set(onoff_0 off)
  set(onoff_1 on)
  set(drive file=${vblk_disk},if=none,format=raw,id=vblk,snapshot=on)
  if(ARGN)
    set(drive file=${ARGN},if=none,format=raw,id=vblk)
  endif()
  set(args --ktest virtio_blk --smp 4
    --qemu-arg=-global --qemu-arg=virtio-mmio.force-legacy=false
    --qemu-arg=-drive --qemu-arg=${drive}
    --qemu-arg=-device
    --qemu-arg=virtio-blk-device,drive=vblk,serial=ombri-vq,packed=${onoff_${packed}},indirect_desc=${onoff_${indirect}},event_idx=${onoff_${event}}
    --param ktest.vblk_crc=${vblk_crc} --param ktest.vblk_packed=${packed}
    --param ktest.vblk_indirect=${indirect} --param ktest.vblk_event=${event})
  if(ARGN)
    # Its own run only: a CPU-matrix twin would write the same file at the same time.
    ombri_qemu_run(${name} Image-test 120 ${args})
  else()
    ombri_qemu_test(NAME ${name} ARGS ${args})
  endif()
endfunction()
ombri_vblk_test(ktest.virtio_blk 0 1 1)
ombri_vblk_test(ktest.virtio_blk.packed 1 1 1)
ombri_vblk_test(ktest.virtio_blk.direct 0 0 1)
ombri_vblk_test(ktest.virtio_blk.no_event_idx 0 1 0)
# The same suite once over a copy of the disk, which Python checks after QEMU has exited.
set(vblk_check python3 ${CMAKE_CURRENT_LIST_DIR}/vblk_file_check.py)
add_test(NAME ktest.virtio_blk.written.copy COMMAND ${vblk_check} copy ${vblk_disk} ${CMAKE_BINARY_DIR}/vblk-written.img)
ombri_vblk_test(ktest.virtio_blk.written 0 1 1 ${CMAKE_BINARY_DIR}/vblk-written.img)
add_test(NAME ktest.virtio_blk.written.check COMMAND ${vblk_check} check ${vblk_disk} ${CMAKE_BINARY_DIR}/vblk-written.img)
set_tests_properties(ktest.virtio_blk.written.copy PROPERTIES FIXTURES_SETUP vblk_written LABELS qemu)
set_tests_properties(ktest.virtio_blk.written PROPERTIES FIXTURES_REQUIRED vblk_written)
set_tests_properties(ktest.virtio_blk.written.check PROPERTIES FIXTURES_CLEANUP vblk_written LABELS qemu)
