ombri_fuzz_target(nlattr COVER lib/nlattr.cpp)
