# Under QEMU: the power directories of the bound serial line, the released clock and the
# line's terminal, the "wakeup" class, and /dev/cpu_dma_latency held by a program of ours and
# read back by python3's struct.
ombri_python3_test(NAME peer.python3.power SCRIPT drivers/base/power/tests/power_peer.py
  FILES build/image/usr/cpu_dma_latency.a64.exec ARGS --smp 4)
