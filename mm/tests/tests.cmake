# The slab allocator comes up at boot and reports its settings, the options applied.
ombri_qemu_test(NAME boot.slub IMAGE Image ARGS --param slub_max_order=12
  --expect "SLUB: HWalign=[0-9]+, Order=0-10, MinObjects=0, CPUs=[0-9]+, Nodes=1")
