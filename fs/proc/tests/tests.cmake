# Proc read on the real machine with four CPUs.
ombri_qemu_test(NAME ktest.proc ARGS --ktest proc --smp 4)
# The archives the build puts in the image, read by the real tools: the configuration
# inflates to the build's own, and the headers list as a tar of include/.
add_test(NAME build.config_gz COMMAND sh -c
  "zcat '${OMBRI_IMAGE_DIR}/generated/config.gz' | cmp - '${OMBRI_IMAGE_DIR}/generated/build.config'")
add_test(NAME build.kheaders COMMAND sh -c
  "tar -tJf '${OMBRI_IMAGE_DIR}/generated/kheaders.tar.xz' | grep -qx include/ombri/proc_fs.h")
set_tests_properties(build.config_gz build.kheaders PROPERTIES LABELS host)
# Proc from a user program run through exec.
ombri_qemu_test(NAME ktest.proc_calls ARGS --ktest proc_calls)
# A process's tracer, terminal, wait channel and storage reads as proc shows them.
ombri_qemu_test(NAME ktest.proc_fields ARGS --ktest proc_fields --smp 4)
# What a user's read of /proc/self/stat costs, in instructions against a getpid() round trip.
ombri_qemu_test(NAME bench.proc_stat ARGS --ktest proc_stat_bench --icount
  --expect "# read of /proc/self/stat [0-9]+ instructions, getpid\\(\\) [0-9]+")
