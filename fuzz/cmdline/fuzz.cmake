ombri_fuzz_target(cmdline
  COVER kernel/params.cpp init/boot_options.cpp lib/cmdline.cpp lib/argv_split.cpp
  LINK_OPTIONS -Wl,-T,${CMAKE_CURRENT_LIST_DIR}/setup_table.ld)
