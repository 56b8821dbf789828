# What boot sets up, checked once the initcalls have run; the line printed from a
# printk-safe section must reach the serial console too.
ombri_qemu_test(NAME ktest.boot_state ARGS --ktest boot_state --param log_buf_len=4M
  --expect "printk: log_buf_len: 4194304 bytes"
  --expect "boot_state: printed from a printk-safe section")
# A "log_buf_len=" with no size is refused, and the log keeps its static size.
ombri_qemu_test(NAME boot.log_buf_len_empty IMAGE Image ARGS --param log_buf_len=
  --expect "Malformed early option 'log_buf_len'")
