# Unix sockets from a user program of both ABIs on four CPUs, once more on a processor whose
# user copies go through software PAN.
ombri_qemu_test(NAME ktest.unix_calls ARGS --ktest unix_calls --smp 4 --timeout 240)
ombri_qemu_test(NAME ktest.unix_calls.cortex-a57 ARGS --ktest unix_calls --smp 4 --cpu cortex-a57 --timeout 240)
# Debian's python3 in the guest as a real user of the family.
ombri_python3_test(NAME peer.python3.unix SCRIPT net/unix/tests/unix_peer.py ARGS --smp 4)
