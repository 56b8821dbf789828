# Texts for the interrupt affinity files: a hexadecimal mask or a CPU list of up to a page.
ombri_fuzz_target(irq_affinity FLAGS -max_len=4097 COVER kernel/irq/proc.cpp lib/bitmap_str.cpp)
