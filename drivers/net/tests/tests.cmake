# Virtual wires through Debian's iproute2 and Python's struct in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.virtual_wires SCRIPT drivers/net/tests/virtual_wires_peer.py
  FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
