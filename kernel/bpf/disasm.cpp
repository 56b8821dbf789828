// The instruction printer and the helper-name table.
#include <ombri/kernel.h>
#include <ombri/string.h>

#include "disasm.h"

namespace {
// The helper list is a macro that applies another macro to each helper, so the strings come from
// the same list as the ids and stay in their order.
#define __BPF_FUNC_STR_FN(x) "bpf_" #x
const char *const func_id_str[] = {__BPF_FUNC_MAPPER(__BPF_FUNC_STR_FN)};
#undef __BPF_FUNC_STR_FN
// The lookups bound an id by __BPF_FUNC_MAX_ID and not by the array's size, so the two have to
// agree.
static_assert(ARRAY_SIZE(func_id_str) == __BPF_FUNC_MAX_ID, "one name per helper");

// Indexed by the size bits shifted right by 3, so the order is that of the encoding: BPF_B is
// 0x10, and 0x10 >> 3 = 2 gives "u8".
const char *const bpf_ldst_string[] = {"u32", "u16", "u8", "u64"};
// Indexed by the upper four bits of the opcode: BPF_JNE is 0x50, entry 5, "!=".
const char *const bpf_jmp_string[16] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=",
					"call", "exit", "<", "<=", "s<", "s<="};

// The helper table comes first, then the caller's callback, then the buffer. A call into the
// program itself passes over the table, because its imm is a relative offset and no helper id. The
// buffer must hold a string on entry: for an unknown helper without a callback it is returned as
// it came.
const char *call_text(const struct insn_printer_ops *cbs, const struct bpf_insn *insn, char *buff, size_t len)
{
	if (insn->src_reg != BPF_PSEUDO_CALL && insn->imm >= 0 && insn->imm < __BPF_FUNC_MAX_ID)
		return func_id_str[insn->imm];
	if (cbs && cbs->call_name)
		return cbs->call_name(cbs->private_data, insn);
	if (insn->src_reg == BPF_PSEUDO_CALL)
		snprintf(buff, len, "%+d", insn->imm);
	return buff;
}

const char *imm_text(const struct insn_printer_ops *cbs, const struct bpf_insn *insn, u64 full_imm, char *buff,
		     size_t len)
{
	if (cbs && cbs->imm_name)
		return cbs->imm_name(cbs->private_data, insn, full_imm);
	snprintf(buff, len, "0x%llx", (unsigned long long)full_imm);
	return buff;
}
} // namespace

// Indexed like the jump strings, by opcode >> 4: BPF_MOV is 0xb0, entry 11, "=".
const char *const bpf_alu_string[16] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=",
					"neg", "%=", "^=", "=", "s>>=", "endian"};

const char *helper_name(u32 id)
{
	if (id < __BPF_FUNC_MAX_ID)
		return func_id_str[id];
	return "unknown";
}

// Splits the code byte into class, operation, size and mode, and makes one print call per
// instruction; a load or store mode it does not know gives a BUG line. The callback table and its
// print member must be set, while call_name and imm_name may be null.
void print_insn(const struct insn_printer_ops *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks)
{
	const bpf_insn_print_t verbose = cbs->print;
	void *pd = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code);
	// Looked up before the class is known. The masks keep both indexes in range, and a class
	// without use for a string ignores it.
	const char *alu = bpf_alu_string[BPF_OP(insn->code) >> 4];
	const char *size = bpf_ldst_string[BPF_SIZE(insn->code) >> 3];

	if (cls == BPF_ALU || cls == BPF_ALU64) {
		char r = cls == BPF_ALU ? 'w' : 'r';
		if (BPF_OP(insn->code) == BPF_END) {
			// The source bit picks the byte order and imm the width: BPF_TO_BE with imm 16 on r3
			// prints "r3 = be16 r3".
			if (cls == BPF_ALU64)
				verbose(pd, "BUG_alu64_%02x\n", insn->code);
			else
				verbose(pd, "(%02x) r%d = %s%d r%d\n", insn->code, insn->dst_reg,
					BPF_SRC(insn->code) == BPF_TO_BE ? "be" : "le", insn->imm, insn->dst_reg);
		} else if (BPF_OP(insn->code) == BPF_NEG) {
			verbose(pd, "(%02x) %c%d = -%c%d\n", insn->code, r, insn->dst_reg, r, insn->dst_reg);
		} else if (BPF_SRC(insn->code) == BPF_X) {
			verbose(pd, "(%02x) %c%d %s %c%d\n", insn->code, r, insn->dst_reg, alu, r, insn->src_reg);
		} else {
			verbose(pd, "(%02x) %c%d %s %d\n", insn->code, r, insn->dst_reg, alu, insn->imm);
		}
	} else if (cls == BPF_STX) {
		if (BPF_MODE(insn->code) == BPF_MEM)
			verbose(pd, "(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, size, insn->dst_reg, insn->off,
				insn->src_reg);
		else if (BPF_MODE(insn->code) == BPF_XADD)
			verbose(pd, "(%02x) lock *(%s *)(r%d %+d) += r%d\n", insn->code, size, insn->dst_reg, insn->off,
				insn->src_reg);
		else
			verbose(pd, "BUG_%02x\n", insn->code);
	} else if (cls == BPF_ST) {
		if (BPF_MODE(insn->code) == BPF_MEM)
			verbose(pd, "(%02x) *(%s *)(r%d %+d) = %d\n", insn->code, size, insn->dst_reg, insn->off, insn->imm);
		else if (BPF_MODE(insn->code) == BPF_NOSPEC)
			verbose(pd, "(%02x) nospec\n", insn->code);
		else
			verbose(pd, "BUG_st_%02x\n", insn->code);
	} else if (cls == BPF_LDX) {
		if (BPF_MODE(insn->code) != BPF_MEM) {
			verbose(pd, "BUG_ldx_%02x\n", insn->code);
			return;
		}
		verbose(pd, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg, size, insn->src_reg, insn->off);
	} else if (cls == BPF_LD) {
		if (BPF_MODE(insn->code) == BPF_ABS) {
			verbose(pd, "(%02x) r0 = *(%s *)skb[%d]\n", insn->code, size, insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IND) {
			verbose(pd, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code, size, insn->src_reg, insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IMM && BPF_SIZE(insn->code) == BPF_DW) {
			// Map addresses are kernel addresses: shown only to those who may see them.
			bool is_ptr = insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_VALUE;
			// The constant spans two instructions, low half here and high half in the next, so
			// insn + 1 must be readable. Without the u32 cast a negative low half would
			// sign-extend over the high one.
			u64 imm = ((u64)(insn + 1)->imm << 32) | (u32)insn->imm;
			char tmp[64];
			// Cleared before imm_text runs, so the caller's callback does not get the address
			// either.
			if (is_ptr && !allow_ptr_leaks)
				imm = 0;
			verbose(pd, "(%02x) r%d = %s\n", insn->code, insn->dst_reg, imm_text(cbs, insn, imm, tmp, sizeof(tmp)));
		} else {
			verbose(pd, "BUG_ld_%02x\n", insn->code);
		}
	} else if (cls == BPF_JMP32 || cls == BPF_JMP) {
		u8 opcode = BPF_OP(insn->code);
		char r = cls == BPF_JMP32 ? 'w' : 'r';
		if (opcode == BPF_CALL) {
			char tmp[64];
			if (insn->src_reg == BPF_PSEUDO_CALL) {
				tmp[0] = 0;
				verbose(pd, "(%02x) call pc%s\n", insn->code, call_text(cbs, insn, tmp, sizeof(tmp)));
			} else {
				// The text call_text returns when neither the table nor a callback names the
				// helper.
				memcpy(tmp, "unknown", sizeof("unknown"));
				verbose(pd, "(%02x) call %s#%d\n", insn->code, call_text(cbs, insn, tmp, sizeof(tmp)),
					insn->imm);
			}
		} else if (insn->code == (BPF_JMP | BPF_EXIT)) {
			verbose(pd, "(%02x) exit\n", insn->code);
		} else if (insn->code == (BPF_JMP | BPF_JA)) {
			verbose(pd, "(%02x) goto pc%+d\n", insn->code, insn->off);
		} else if (BPF_SRC(insn->code) == BPF_X) {
			verbose(pd, "(%02x) if %c%d %s %c%d goto pc%+d\n", insn->code, r, insn->dst_reg,
				bpf_jmp_string[BPF_OP(insn->code) >> 4], r, insn->src_reg, insn->off);
		} else {
			// The immediate prints as unsigned hex, so -1 shows as 0xffffffff here but as -1 in
			// the arithmetic lines.
			verbose(pd, "(%02x) if %c%d %s 0x%x goto pc%+d\n", insn->code, r, insn->dst_reg,
				bpf_jmp_string[BPF_OP(insn->code) >> 4], insn->imm, insn->off);
		}
	}
}
