/* The instruction printer: one BPF instruction as one line of text, through the caller's
 * callbacks. The formats are read by user-space tools, so they never change. */
#ifndef KERNEL_BPF_DISASM_H
#define KERNEL_BPF_DISASM_H

#include <ombri/compiler.h>
#include <ombri/filter.h>

typedef __printf(2, 3) void (*bpf_insn_print_t)(void *private_data, const char *, ...);
typedef const char *(*bpf_insn_revmap_call_t)(void *private_data, const struct bpf_insn *insn);
typedef const char *(*bpf_insn_print_imm_t)(void *private_data, const struct bpf_insn *insn, u64 full_imm);

struct insn_printer_ops {
	bpf_insn_print_t print;
	bpf_insn_revmap_call_t call_name;
	bpf_insn_print_imm_t imm_name;
	void *private_data;
};

__BEGIN_DECLS
extern const char *const bpf_alu_string[16];
const char *helper_name(u32 id);
void print_insn(const struct insn_printer_ops *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks);
__END_DECLS

#endif
