# The bpf call from a user program of each ABI under QEMU, through both tables' slots.
ombri_qemu_test(NAME ktest.bpf_calls ARGS --ktest bpf_calls --smp 4)
# Hash, LRU hash, per-CPU hash, trie and queue maps from a user program of each ABI.
ombri_qemu_test(NAME ktest.bpf_maps ARGS --ktest bpf_maps --smp 4)
# The bpf file system from a user program: mounts, pins, refusals and map dumps.
ombri_qemu_test(NAME ktest.bpf_fs ARGS --ktest bpf_fs --smp 4)
# Build-id records of a running program with and without its note.
ombri_qemu_test(NAME ktest.bpf_build_id ARGS --ktest bpf_build_id --smp 4)
# The verifier's corpus: C programs for the test program types, compiled to BPF objects by
# clang-14 at build time, each also in variants broken in one place.
set(bpf_corpus_dir ${CMAKE_BINARY_DIR}/bpf-corpus)
set(bpf_corpus_src ${CMAKE_SOURCE_DIR}/kernel/bpf/tests/corpus)
set(bpf_corpus_objs)
foreach(spec lookup loop stackbuf packet calls global object diamonds lookup:BREAK_NULL_CHECK lookup:BREAK_LEAK
    loop:BREAK_BOUND stackbuf:BREAK_UNINIT packet:BREAK_PACKET_CHECK object:BREAK_RELEASE)
  string(REPLACE ":" ";" parts ${spec})
  list(GET parts 0 src)
  set(out ${bpf_corpus_dir}/${src}.o)
  set(defs)
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 1 def)
    string(TOLOWER ${def} lower)
    set(out ${bpf_corpus_dir}/${src}.${lower}.o)
    set(defs -D${def})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bpf_corpus_dir}
    COMMAND clang-14 -target bpf -O2 -Wall ${defs} -c ${bpf_corpus_src}/${src}.c -o ${out}
    DEPENDS ${bpf_corpus_src}/${src}.c ${bpf_corpus_src}/corpus.h
    COMMENT "Compiling the BPF corpus program ${src} ${defs}")
  list(APPEND bpf_corpus_objs ${out})
endforeach()
add_custom_target(bpf_corpus DEPENDS ${bpf_corpus_objs})
ombri_host_test(kernel/bpf/tests/verifier_corpus_test.cpp DEPENDS bpf_corpus)
list(APPEND OMBRI_CUSTOM_TESTS kernel/bpf/tests/verifier_corpus_test.cpp)
# The shared table of verifier programs on the image: verdicts and log bytes as on the host.
ombri_qemu_test(NAME ktest.bpf_verifier ARGS --ktest bpf_verifier --smp 4)
# Programs loaded through the bpf call on the real processor: test runs holding the compiled
# code to the test interpreter, faulting pointers, and four threads loading at once.
ombri_qemu_test(NAME ktest.bpf_prog_load ARGS --ktest bpf_prog_load --smp 4)
# Type information: the corpus programs compiled with -g, their .BTF held to the DWARF that
# llvm-dwarfdump reads from the same objects.
set(btf_corpus_dir ${CMAKE_BINARY_DIR}/btf-corpus)
set(btf_corpus_files)
set(btf_corpus_names lookup loop stackbuf packet calls global object diamonds)
foreach(src ${btf_corpus_names})
  add_custom_command(OUTPUT ${btf_corpus_dir}/${src}.o ${btf_corpus_dir}/${src}.dwarf
    COMMAND ${CMAKE_COMMAND} -E make_directory ${btf_corpus_dir}
    COMMAND clang-14 -g -target bpf -O2 -Wall -c ${bpf_corpus_src}/${src}.c -o ${btf_corpus_dir}/${src}.o
    COMMAND llvm-dwarfdump-14 --debug-info ${btf_corpus_dir}/${src}.o > ${btf_corpus_dir}/${src}.dwarf
    DEPENDS ${bpf_corpus_src}/${src}.c ${bpf_corpus_src}/corpus.h
    COMMENT "Compiling the BPF corpus program ${src} with type information")
  list(APPEND btf_corpus_files ${btf_corpus_dir}/${src}.o ${btf_corpus_dir}/${src}.dwarf)
endforeach()
# One variant broken in one place, for the source line its refusal shows.
add_custom_command(OUTPUT ${btf_corpus_dir}/lookup.break_null_check.o
  COMMAND ${CMAKE_COMMAND} -E make_directory ${btf_corpus_dir}
  COMMAND clang-14 -g -target bpf -O2 -Wall -DBREAK_NULL_CHECK -c ${bpf_corpus_src}/lookup.c
    -o ${btf_corpus_dir}/lookup.break_null_check.o
  DEPENDS ${bpf_corpus_src}/lookup.c ${bpf_corpus_src}/corpus.h
  COMMENT "Compiling the BPF corpus program lookup -DBREAK_NULL_CHECK with type information")
list(APPEND btf_corpus_files ${btf_corpus_dir}/lookup.break_null_check.o)
string(REPLACE ";" "\n" btf_corpus_list "${btf_corpus_names}")
file(WRITE ${btf_corpus_dir}/list "${btf_corpus_list}\n")
add_custom_target(btf_corpus DEPENDS ${btf_corpus_files})
ombri_host_test(kernel/bpf/tests/btf_test.cpp DEPENDS btf_corpus)
target_compile_definitions(kernel_bpf_tests_btf_test PRIVATE OMBRI_BTF_CORPUS="${btf_corpus_dir}")
list(APPEND OMBRI_CUSTOM_TESTS kernel/bpf/tests/btf_test.cpp)
ombri_host_test(kernel/bpf/tests/btf_func_info_test.cpp DEPENDS btf_corpus)
target_compile_definitions(kernel_bpf_tests_btf_func_info_test PRIVATE OMBRI_BTF_CORPUS="${btf_corpus_dir}")
list(APPEND OMBRI_CUSTOM_TESTS kernel/bpf/tests/btf_func_info_test.cpp)
# Group programs on the real processor: arrays of two programs and the packet, device and
# sysctl hooks' results; a user program of each ABI refused a device and a sysctl write in
# its group (usr/cgroup_bpf.c).
ombri_qemu_test(NAME ktest.cgroup_bpf ARGS --ktest cgroup_bpf --smp 4)
