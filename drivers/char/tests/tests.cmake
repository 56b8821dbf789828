# QEMU's tree carries a 32-byte "rng-seed": trusted, it makes the generator ready while the
# tree is scanned, once, before the first initcall runs.
ombri_qemu_test(NAME boot.random.seeded IMAGE Image ARGS --param initcall_debug --param loglevel=8
  --expect "random: crng init done" --expect "calling  "
  --reject "calling  [\\s\\S]*random: crng init done"
  --reject "random: crng init done[\\s\\S]*random: crng init done")
# Without it the boot goes on unready: no announcement before the initcalls.
ombri_qemu_test(NAME boot.random.unseeded IMAGE Image ARGS --no-rng-seed --param initcall_debug --param loglevel=8
  --expect "calling  "
  --reject "random: crng init done[\\s\\S]*calling  ")
