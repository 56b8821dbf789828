ombri_fuzz_target(strings COVER lib/kstrtox.cpp lib/vsscanf.cpp lib/bitmap_str.cpp lib/parser.cpp)
