# Configfs and directory cookies from user programs of both ABIs (usr/configfs_calls.c).
ombri_qemu_test(NAME ktest.configfs_calls ARGS --ktest configfs_calls --smp 4)
