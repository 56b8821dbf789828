# Lines up to 512 bytes: every option is parsed word by word, and a longer line costs time
# without reaching new code (the 4 KiB limit is the tree scan's, fuzzed there).
ombri_fuzz_target(cmdline FLAGS -max_len=512
  COVER kernel/params.cpp init/boot_options.cpp lib/cmdline.cpp lib/argv_split.cpp
  LINK_OPTIONS -Wl,-T,${CMAKE_CURRENT_LIST_DIR}/setup_table.ld)
