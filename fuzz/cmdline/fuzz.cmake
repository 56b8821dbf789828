# Lines up to 512 bytes: every option is parsed word by word, and a longer line costs time
# without reaching new code (the 4 KiB limit is the tree scan's, fuzzed there).
#
# The objects of the kernel library that hold boot options or built-in parameters and that
# nothing else here pulls in are linked by one of their symbols each, so that the table is
# the kernel's whole table.
set(cmdline_option_objects early_ioremap netdev_boot_setup_check new_sched_ravg_window log_append_record irq_force_thread_setup
  noirqdebug_setup calibrate_delay arch_timer_finish_init ioremap_huge_init gic_common_cpu_defaults gicv2_of_probe
  setup_io_tlb_npages early_cma early_coherent_pool)
set(cmdline_links -Wl,-T,${CMAKE_CURRENT_LIST_DIR}/setup_table.ld)
foreach(sym ${cmdline_option_objects})
  list(APPEND cmdline_links -Wl,--undefined=${sym})
endforeach()
ombri_fuzz_target(cmdline FLAGS -max_len=512
  COVER kernel/params.cpp init/boot_options.cpp lib/cmdline.cpp lib/argv_split.cpp security/security.cpp
    kernel/dma/swiotlb.cpp kernel/dma/contiguous.cpp kernel/dma/pool.cpp
  LINK_OPTIONS ${cmdline_links})
