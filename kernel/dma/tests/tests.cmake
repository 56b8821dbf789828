# The file the bus-master suite has QEMU's fw_cfg device read: 1024 lines of 64 bytes,
# "line NNNN ", the line's letter (a to z in turn), a newline.
set(dma_fw_cfg_file ${CMAKE_BINARY_DIR}/dma64k.txt)
execute_process(COMMAND python3 -c
  "import sys; sys.stdout.write(''.join('line %04d ' % i + chr(97 + i % 26) * 53 + '\\n' for i in range(1024)))"
  OUTPUT_FILE ${dma_fw_cfg_file})
set(dma_fw_cfg --qemu-arg=-fw_cfg --qemu-arg=name=opt/ombri/dma64k,file=${dma_fw_cfg_file})

# Boot's DMA memory and a real bus master: with RAM past 4 GiB the bounce pool and the
# default area still lie below it, and a 32-bit device's read above 4 GiB is bounced.
set(dma_low_pool "software IO TLB: mapped \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\] \\(64MB\\)")
ombri_qemu_test(NAME ktest.dma ARGS --ktest dma --smp 2 --mem 5G ${dma_fw_cfg}
  --expect "cma: Reserved 16 MiB at 0x00000000[0-9a-f]{8}" --expect ${dma_low_pool}
  --expect "DMA: preallocated 256 KiB pool for atomic allocations")
ombri_qemu_test(NAME ktest.dma.2g ARGS --ktest dma --smp 2 ${dma_fw_cfg} --expect ${dma_low_pool})
ombri_qemu_test(NAME ktest.dma.force ARGS --ktest dma --smp 2 --mem 5G ${dma_fw_cfg}
  --param swiotlb=65536,force --param ktest.swiotlb_slots=65536 --param ktest.swiotlb_max_segment=1
  --expect "software IO TLB: mapped \\[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\\] \\(128MB\\)")
# Bouncing off: the 32-bit device's map fails, and says where it could not reach.
ombri_qemu_test(NAME ktest.dma.noforce ARGS --ktest dma --smp 2 --mem 5G ${dma_fw_cfg} --allow-warning
  --param swiotlb=noforce --param ktest.swiotlb_slots=1 --param ktest.swiotlb_max_segment=0
  --expect "Cannot do DMA to address 0x0000000[1-9a-f][0-9a-f]{8}"
  --expect "overflow 0x0000000[1-9a-f][0-9a-f]{8}\\+65536 of DMA mask ffffffff bus mask 0")
ombri_qemu_test(NAME ktest.dma.coherent_pool ARGS --ktest dma --smp 2 --param coherent_pool=1M
  --expect "DMA: preallocated 1024 KiB pool for atomic allocations")

# Reusable "shared-dma-pool" regions the boot loader describes become contiguous areas;
# one that is not 4 MiB aligned is refused; one marked as the default replaces the 16 MiB.
function(dma_cma_region name base)
  set(node /reserved-memory/dmacma@${base})
  set(${name} --dt-node ${node} --dt-set "/reserved-memory:#address-cells:2"
    --dt-set "/reserved-memory:#size-cells:2" --dt-set "/reserved-memory:ranges:"
    --dt-set-str "${node}:compatible:shared-dma-pool" --dt-set "${node}:reusable:"
    --dt-set "${node}:reg:0 0x${base} 0 0x1000000" ${ARGN} PARENT_SCOPE)
endfunction()
# The fw_cfg node names both a contiguous area and a coherent pool ("no-map", 1 MiB).
set(dma_pool_node /reserved-memory/dmapool@68000000)
dma_cma_region(dma_region 60000000 --dt-set "/reserved-memory/dmacma@60000000:phandle:4444"
  --dt-node ${dma_pool_node} --dt-set-str "${dma_pool_node}:compatible:shared-dma-pool"
  --dt-set "${dma_pool_node}:no-map:" --dt-set "${dma_pool_node}:reg:0 0x68000000 0 0x100000"
  --dt-set "${dma_pool_node}:phandle:5555" --dt-set "/fw-cfg@9020000:memory-region:4444 5555")
ombri_qemu_test(NAME ktest.dma.cma_region ARGS --ktest dma --smp 2 ${dma_region} --param ktest.dma_region=0x60000000
  --param ktest.dma_pool=0x68000000
  --expect "Reserved memory: created CMA memory pool at 0x0000000060000000, size 16 MiB"
  --expect "Reserved memory: created DMA memory pool at 0x0000000068000000, size 1 MiB"
  --expect "cma: Reserved 16 MiB at")
dma_cma_region(dma_misaligned 60100000)
ombri_qemu_test(NAME ktest.dma.cma_misaligned ARGS --ktest dma --smp 2 ${dma_misaligned}
  --expect "Reserved memory: incorrect alignment of CMA region" --reject "created CMA memory pool")
dma_cma_region(dma_default 60000000 --dt-set "/reserved-memory/dmacma@60000000:ombri,cma-default:")
ombri_qemu_test(NAME ktest.dma.cma_default ARGS --ktest dma --smp 2 ${dma_default}
  --expect "Reserved memory: created CMA memory pool at 0x0000000060000000, size 16 MiB"
  --reject "cma: Reserved 16 MiB at")
