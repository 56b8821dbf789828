# QEMU's tree carries a 32-byte "rng-seed": trusted, it makes the generator ready while the
# tree is scanned, once, before the initcalls (the clock-source switch is one of them).
ombri_qemu_test(NAME boot.random.seeded IMAGE Image ARGS
  --expect "random: crng init done" --expect "clocksource: Switched to clocksource"
  --reject "Switched to clocksource[\\s\\S]*random: crng init done"
  --reject "random: crng init done[\\s\\S]*random: crng init done")
# Without it the boot goes on unready: no announcement before the initcalls.
ombri_qemu_test(NAME boot.random.unseeded IMAGE Image ARGS --no-rng-seed
  --expect "clocksource: Switched to clocksource"
  --reject "random: crng init done[\\s\\S]*Switched to clocksource")
