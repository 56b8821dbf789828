# Futex system calls from user programs of both ABIs, with LSE atomics and with the
# exclusive loops and software PAN of a CPU without them; wake-op's repair of a shift of 40
# is reported by each (the pattern is a regex: a dot stands for the semicolon, which cmake
# would take for a list separator).
ombri_qemu_test(NAME ktest.futex_calls ARGS --ktest futex_calls
  --expect "futex_wake_op: futex_calls.a64 tries to shift op by 40. fix this program"
  --expect "futex_wake_op: futex_calls.a32 tries to shift op by 40. fix this program")
ombri_qemu_test(NAME ktest.futex_calls.cortex-a57 ARGS --ktest futex_calls --cpu cortex-a57)
# Threads of one program, all on one CPU: the inversion case needs it so.
ombri_qemu_test(NAME ktest.futex_threads ARGS --ktest futex_threads)
ombri_qemu_test(NAME ktest.futex_threads.cortex-a57 ARGS --ktest futex_threads --cpu cortex-a57)
# The table: 256 buckets per possible CPU.
ombri_qemu_test(NAME boot.futex_hash IMAGE Image ARGS --smp 4
  --expect "futex hash table entries: 1024 \\(order: 4, 65536 bytes, [a-z]+\\)")
ombri_qemu_test(NAME boot.futex_hash_8 IMAGE Image ARGS --smp 8
  --expect "futex hash table entries: 2048 \\(order: 5, 131072 bytes, [a-z]+\\)")
