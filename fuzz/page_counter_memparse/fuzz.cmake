# Limits as user space writes them into the memory controller's files; longer texts only
# repeat digits.
ombri_fuzz_target(page_counter_memparse FLAGS -max_len=64 COVER mm/page_counter.cpp)
