ombri_fuzz_target(ramoops COVER fs/pstore/ram.cpp fs/pstore/ram_core.cpp fs/pstore/platform.cpp)
