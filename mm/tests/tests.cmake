# The slab allocator comes up at boot and reports its settings, the options applied.
ombri_qemu_test(NAME boot.slub IMAGE Image ARGS --smp 4 --param slub_max_order=12
  --expect "SLUB: HWalign=[0-9]+, Order=0-10, MinObjects=0, CPUs=4, Nodes=1")
# The per-CPU areas: one unit per CPU the device tree lists, laid out before the slab
# allocator; the allocator choice is refused, there is only one.
ombri_qemu_test(NAME boot.percpu IMAGE Image ARGS --smp 2 --param percpu_alloc=embed
  --expect "percpu: unknown allocator embed specified"
  --expect "percpu: Embedded [0-9]+ pages/cpu s[0-9]+ r8192 d[0-9]+ u[0-9]+"
  --expect "SLUB: HWalign=[0-9]+, Order=0-3, MinObjects=0, CPUs=2, Nodes=1")
ombri_qemu_test(NAME ktest.percpu ARGS --ktest percpu --smp 4)
# The periodic flusher writes a dirtied file within its period and a user process reads it
# back, on a CPU with the hardware's privileged-access guard and on one without it.
ombri_qemu_test(NAME ktest.writeback ARGS --ktest writeback --smp 4
  --expect "ktest: 2048 of 2048 pages written back [0-9]+ ms after the last write")
ombri_qemu_test(NAME ktest.writeback.cortex-a57 ARGS --ktest writeback --smp 4 --cpu cortex-a57)
# Kernel virtual mappings on the real processor, booted with the layout's two options so
# the suite can see them arrive. Its bad frees warn on purpose; the suite counts them.
ombri_qemu_test(NAME ktest.vmalloc ARGS --ktest vmalloc --smp 4 --param stack_guard_gap=512 --param norandmaps
  --allow-warning)
# Pinning user pages on the real processor's tables: the lockless walk, forced write pins
# and frame vectors; the I/O refusal warns once.
ombri_qemu_test(NAME ktest.gup ARGS --ktest gup --smp 4 --allow-warning)
# Memory files, shared anonymous memory, advice and cross-process reads from user space,
# 64-bit and 32-bit programs (usr/memory_calls.c).
ombri_qemu_test(NAME ktest.memory_calls ARGS --ktest memory_calls --smp 2)
# A user program's file and anonymous pages move to other frames while it runs, both ABIs
# (usr/migrate_pages.c).
ombri_qemu_test(NAME ktest.migrate ARGS --ktest migrate --smp 2
  --expect "# migrate: results page moved from pfn 0x[0-9a-f]+ to 0x[0-9a-f]+"
  --expect "# migrate: anonymous page moved from pfn 0x[0-9a-f]+ to 0x[0-9a-f]+")
# A process's own address space from user space, both ABIs (usr/address_space.c), at EL1,
# at EL2 and on a CPU without PAN (user access through the page tables).
ombri_qemu_test(NAME ktest.address_space ARGS --ktest address_space --smp 2 --timeout 90)
ombri_qemu_test(NAME ktest.address_space.el2 ARGS --ktest address_space --smp 2 --el2 --cpu cortex-a76 --timeout 90)
ombri_qemu_test(NAME ktest.address_space.a57 ARGS --ktest address_space --smp 2 --cpu cortex-a57 --timeout 90)
# A thousand fork/exit rounds of a process that touched 16 MiB give back what they took.
ombri_qemu_test(NAME ktest.fork_soak TIMEOUT 320 ARGS --ktest fork_soak --smp 2 --cpu cortex-a76 --timeout 300)
# The caches' sysfs directories in the image, entered at EL1 and at EL2.
ombri_qemu_test(NAME ktest.slub_sysfs.el1 ARGS --ktest slub_sysfs)
ombri_qemu_test(NAME ktest.slub_sysfs.el2 ARGS --ktest slub_sysfs --el2)
# Instructions per first touch and per copy-on-write fault against getpid, pinning by the
# lockless walk against the slow path, process_vm_readv against a copy loop
# (bench/fault_bench_ktest.cpp).
ombri_qemu_test(NAME bench.faults TIMEOUT 200 ARGS --ktest fault_bench --icount --smp 1 --timeout 180
  --expect "# faults: getpid [0-9]+ instructions, first touch [0-9]+"
  --expect "# pinning 512 present pages: fast [0-9]+ instructions, slow [0-9]+"
  --expect "# 1 MiB: process_vm_readv [0-9]+ instructions, copy loop [0-9]+")
# The hardened user copies stop the machine: a copy half past the end of the stack and one
# byte past a kmalloc-128 object, each reported with its place and size before the panic.
ombri_qemu_test(NAME ktest.usercopy.stack ARGS --param ktest=usercopy_stack_panic --allow-panic
  --expect "usercopy: Kernel memory exposure attempt detected from process stack \\(offset 0, size 32\\)!"
  --expect "Kernel BUG at" --expect "Kernel panic - not syncing: ")
ombri_qemu_test(NAME ktest.usercopy.slab ARGS --param ktest=usercopy_slab_panic --allow-panic
  --expect "usercopy: Kernel memory exposure attempt detected from SLUB object 'kmalloc-128' \\(offset 0, size 129\\)!"
  --expect "Kernel BUG at" --expect "Kernel panic - not syncing: ")
# The image's own instruction counts of an order-0 page pair and of an XArray load.
ombri_qemu_test(NAME bench.page-xarray ARGS --ktest page_xarray_bench --icount
  --expect "page/xarray bench: [1-9][0-9]* instructions per order-0 pair, [1-9][0-9]* per sparse load, [1-9][0-9]* per dense load")
# Four threads of one address space grow a stack at once, a thousand rounds, on four CPUs.
ombri_qemu_test(NAME ktest.stack_growth ARGS --ktest stack_growth --smp 4 --cpu cortex-a76 --timeout 120)
# Code run from data: by a program that asked for an executable stack, and refused to an
# ordinary one (usr/data_exec.c).
ombri_qemu_test(NAME ktest.data_exec ARGS --ktest data_exec --smp 4)
# Working-set detection sizes its shadow timestamps to memory at start-up: 512 MiB and 2 GiB
# have bit lengths of 17 and 19 pages, well inside the 46 timestamp bits; kswapd and the
# reaper start with it.
ombri_qemu_test(NAME boot.workingset IMAGE Image ARGS --smp 4 --mem 512M
  --expect "workingset: timestamp_bits=46 max_order=17 bucket_order=0")
ombri_qemu_test(NAME boot.workingset.2g IMAGE Image ARGS --smp 4 --mem 2G
  --expect "workingset: timestamp_bits=46 max_order=19 bucket_order=0")
# The killer on the real processor: a program over the machine's memory dies of SIGKILL, first
# at adjustment 0 (no report), then at -500 (the report with its table and summary), and the
# reaper empties it each time (usr/oom_hog.c). The results page the suite shares with the program
# is shared memory, which stays.
ombri_qemu_test(NAME ktest.oom_kill ARGS --ktest oom_kill --smp 4 --mem 512M
  --expect "Out of memory: Killed process [0-9]+ \\(oom_hog\\) total-vm:[0-9]+kB, anon-rss:[0-9]+kB, file-rss:[0-9]+kB, shmem-rss:[0-9]+kB, UID:0 pgtables:[0-9]+kB oom_score_adj:0"
  --expect "oom_reaper: reaped process [0-9]+ \\(oom_hog\\), now anon-rss:0kB, file-rss:0kB, shmem-rss:[0-9]+kB"
  --expect "invoked oom-killer: gfp_mask=0x[0-9a-f]+"
  --expect "\\[ *[0-9]+\\] +0 +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +0 +-500 oom_hog"
  --expect "oom-kill:constraint=CONSTRAINT_NONE,nodemask=,global_oom,task_memcg=/,task=oom_hog,pid=[0-9]+,uid=0"
  --expect "Out of memory: Killed process [0-9]+ \\(oom_hog\\) .* oom_score_adj:-500"
  --expect "# oom_kill: hog with adj -500 killed after [0-9]+ MiB, oom_kill now 2")

# Memory cgroups from programs (usr/memcg_calls.c, usr/memcg_more.c): the statistics text and
# touched anonymous memory, a 32M limit and the texts it refuses, a toucher over it killed by
# the group's killer with its report lines, the group kill of memory.oom.group, the group's
# kernel stacks; and a boot that disables the controller.
ombri_qemu_test(NAME ktest.memcg_calls ARGS --ktest memcg_calls --smp 4
  --expect "memory: usage [0-9]+kB, limit 32768kB, failcnt [0-9]+"
  --expect "Memory cgroup out of memory: Killed process [0-9]+ \\(memcg_calls\\.a64\\)"
  --expect "Tasks in /p/lim are going to be killed due to memory.oom.group set")
# The controller on a legacy hierarchy: a nested group's warnings, a toucher over a 16M
# limit with the killer off, which sleeps until the limit is raised, 8 MiB whose charge
# moves with its process, and a 16M usage threshold signalled rising and falling.
ombri_qemu_test(NAME ktest.memcg_legacy ARGS --ktest memcg_legacy --smp 4
  --expect "created nested cgroup for controller \"memory\" which has incomplete hierarchy support"
  --expect "cgroup: \"memory\" requires setting use_hierarchy to 1 on the root"
  --reject "Memory cgroup out of memory")
# With swap on zram0: a 64 MiB toucher over 32M of memory and 16M of swap swaps no more than
# the 16M, then dies by the group's killer.
ombri_qemu_test(NAME ktest.memcg_swap ARGS --ktest memcg_swap --smp 4 --cpu cortex-a76
  --expect "Memory cgroup out of memory: Killed process [0-9]+ \\(memcg_more\\.a64\\)"
  --expect "# memcg_swap: swap.current up to [0-9]+ bytes")
ombri_qemu_test(NAME ktest.memcg_disabled ARGS --ktest memcg_disabled --smp 4 --param cgroup_disable=memory
  --expect "cgroup: Disabling memory control group subsystem")
# Swap on compressed RAM: mkswap's header on zram0, 32 MiB of anonymous memory paged out,
# shared with a forked child and read back by usr/swap_pageout.c, the counters and
# /proc/swaps judged on the way.
ombri_qemu_test(NAME ktest.swap_zram ARGS --ktest swap_zram --smp 4 --cpu cortex-a76
  --expect "Adding 65532k swap on /dev/zram0.  Priority:-1 extents:1 across:65532k SS"
  --expect "# swap_zram: pswpout 8192, stored 8193, pswpin 8188")
# Swap on the host-file disk against Debian's mkswap and swaplabel: 16384 tagged pages paged
# out, then found in the host file after a kill, or brought back by swapoff
# (swap_hostdisk_check.py says what).
foreach(mode kill swapoff)
  add_test(NAME ktest.swap_hostdisk.${mode} COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/mm/tests/swap_hostdisk_check.py
    ${mode} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --work ${CMAKE_BINARY_DIR}/swap-hostdisk-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.swap_hostdisk.${mode}.log)
  set_tests_properties(ktest.swap_hostdisk.${mode} PROPERTIES LABELS qemu TIMEOUT 300)
endforeach()
