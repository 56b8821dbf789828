# The loader's steps before anything is mapped (fs/binfmt_elf_parse.h, compiled into the
# target itself), over program files of both word sizes.
ombri_fuzz_target(binfmt_elf FLAGS -max_len=16384)
