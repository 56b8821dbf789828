/* Programs the host suite and the in-kernel suite both run through the verifier, with the
 * verdict and the whole log each must give: its length and CRC-32, so that the image and
 * the host are held to the same bytes. None uses a map, whose address a log would show. */
#ifndef KERNEL_BPF_TESTS_VERIFIER_CASES_H
#define KERNEL_BPF_TESTS_VERIFIER_CASES_H

#include <ombri/errno.h>

#include "verifier_test_types.h"

namespace verifier_cases {

#define VC_CALL(ID) BPF_EMIT_CALL_IMM(ID)
// Nine instructions that save the context in r6, zero the 16 stack bytes the tuple occupies, and
// call the lookup with the context still in r1. The zeroing has to come first because the helper
// reads those bytes. Afterwards r0 holds the object or null, and r1 to r5 are no longer readable.
#define VC_OBJ_LOOKUP                                                                                                \
	BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_ST_MEM(BPF_DW, BPF_REG_10, -16, 0), BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, 0), \
		BPF_MOV64_REG(BPF_REG_2, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -16), BPF_MOV64_IMM(BPF_REG_3, 16),   \
		BPF_MOV64_IMM(BPF_REG_4, 0), BPF_MOV64_IMM(BPF_REG_5, 0), VC_CALL(BPF_FUNC_sk_lookup_tcp)
// Sets r2 to the packet start, r3 to the start plus 14 and r4 to the packet end, then places JUMP
// at instruction 4. An offset of 2 there lands on instruction 7, the second return, so both
// outcomes set r0 and exit.
#define VC_PKT(JUMP)                                                                                              \
	BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, verifier_test::kCtxData),                                         \
		BPF_LDX_MEM(BPF_DW, BPF_REG_4, BPF_REG_1, verifier_test::kCtxDataEnd), BPF_MOV64_REG(BPF_REG_3, BPF_REG_2), \
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_3, 14), JUMP, BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN(),                 \
		BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()

// The jump at instruction 0 targets 0 + 1 + 4 = 5, but the program has only two instructions.
inline const struct bpf_insn jump_past_end[] = {BPF_JMP_A(4), BPF_EXIT_INSN()};
inline const struct bpf_insn unreachable[] = {BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(BPF_REG_0, 1),
					     BPF_EXIT_INSN()};
// Offset -1 leads back to the jump itself, so no path ever reaches an exit.
inline const struct bpf_insn self_jump[] = {BPF_JMP_A(-1)};
// The jump at 2 goes back to the addition at 1 while r1 is below 10. r1 is a known constant on
// every pass, so the walk ends by itself after ten additions.
inline const struct bpf_insn counter[] = {BPF_MOV64_IMM(BPF_REG_1, 0), BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, 1),
					 BPF_JMP_IMM(BPF_JLT, BPF_REG_1, 10, -2), BPF_MOV64_IMM(BPF_REG_0, 0),
					 BPF_EXIT_INSN()};
// Both paths meet at instruction 5 with r2 either 1 or 2, and nothing reads r2 after that, so the
// difference need not keep the two states apart.
inline const struct bpf_insn join_unread[] = {VC_CALL(BPF_FUNC_get_prandom_u32), BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 2),
					     BPF_MOV64_IMM(BPF_REG_2, 1), BPF_JMP_A(1), BPF_MOV64_IMM(BPF_REG_2, 2),
					     BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
inline const struct bpf_insn r3_const[] = {BPF_MOV64_IMM(BPF_REG_3, 5), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
// The four-byte store fills only bytes -8 to -5 of the eight-byte slot.
inline const struct bpf_insn half_slot[] = {VC_CALL(BPF_FUNC_get_prandom_u32), BPF_STX_MEM(BPF_W, BPF_REG_10, BPF_REG_0, -8),
					   BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
// The count is in a register because an immediate shift of 64 would be refused outright.
inline const struct bpf_insn shift_by_64[] = {BPF_MOV64_IMM(BPF_REG_1, 1), BPF_MOV64_IMM(BPF_REG_2, 64),
					     BPF_ALU64_REG(BPF_LSH, BPF_REG_1, BPF_REG_2), BPF_MOV64_IMM(BPF_REG_0, 0),
					     BPF_EXIT_INSN()};
inline const struct bpf_insn ptr_add_ptr[] = {BPF_MOV64_REG(BPF_REG_1, BPF_REG_10), BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
					     BPF_ALU32_REG(BPF_ADD, BPF_REG_1, BPF_REG_2), BPF_MOV64_IMM(BPF_REG_0, 0),
					     BPF_EXIT_INSN()};
// Past the two signed tests r2 lies in -1 to 1. As unsigned, -1 is the largest value, so the range
// has no useful unsigned bounds, and an unprivileged program may not add it to a pointer.
inline const struct bpf_insn mixed_bounds[] = {
	VC_CALL(BPF_FUNC_get_prandom_u32),	     BPF_MOV64_REG(BPF_REG_2, BPF_REG_0),
	BPF_JMP_IMM(BPF_JSGT, BPF_REG_2, 1, 3),	     BPF_JMP_IMM(BPF_JSLT, BPF_REG_2, -1, 2),
	BPF_MOV64_REG(BPF_REG_1, BPF_REG_10),	     BPF_ALU64_REG(BPF_ADD, BPF_REG_1, BPF_REG_2),
	BPF_MOV64_IMM(BPF_REG_0, 0),		     BPF_EXIT_INSN()};
// Here r1 ends up in -3 to -1, all of one sign, so the signed range also gives an unsigned one.
inline const struct bpf_insn signed_negative[] = {
	VC_CALL(BPF_FUNC_get_prandom_u32),	 BPF_MOV64_REG(BPF_REG_1, BPF_REG_0), BPF_JMP_IMM(BPF_JSGT, BPF_REG_1, -1, 2),
	BPF_JMP_IMM(BPF_JSLT, BPF_REG_1, -3, 1), BPF_MOV64_IMM(BPF_REG_2, 0),	      BPF_MOV64_IMM(BPF_REG_0, 0),
	BPF_EXIT_INSN()};
// A value masked with 5 is at most 5, so the test for more than 10 cannot succeed.
inline const struct bpf_insn never_taken[] = {VC_CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(BPF_REG_1, BPF_REG_0),
					     BPF_ALU64_IMM(BPF_AND, BPF_REG_1, 5), BPF_JMP_IMM(BPF_JGT, BPF_REG_1, 10, 1),
					     BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
// Falling through means the 14 bytes fit in the packet.
inline const struct bpf_insn pkt_gt_end[] = {VC_PKT(BPF_JMP_REG(BPF_JGT, BPF_REG_3, BPF_REG_4, 2))};
// With the operands swapped, it is the taken branch that shows the 14 bytes fit.
inline const struct bpf_insn end_gt_pkt[] = {VC_PKT(BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 2))};
inline const struct bpf_insn misaligned[] = {BPF_ST_MEM(BPF_H, BPF_REG_10, -3, 0), BPF_MOV64_IMM(BPF_REG_0, 0),
					    BPF_EXIT_INSN()};
// The stack pointer is in range; the zero size is what gets refused.
inline const struct bpf_insn size_zero[] = {BPF_MOV64_REG(BPF_REG_1, BPF_REG_10), BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, -8),
					   BPF_MOV64_IMM(BPF_REG_2, 0), VC_CALL(BPF_FUNC_get_current_comm),
					   BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
// Overwriting r0 drops the only handle to the object, and the program exits with the reference
// still held.
inline const struct bpf_insn obj_leak[] = {VC_OBJ_LOOKUP, BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
// The null test and the release both go through copies of r0, so the verifier must tie them to the
// one reference. The null path skips the release.
inline const struct bpf_insn obj_release_copy[] = {VC_OBJ_LOOKUP,
						  BPF_MOV64_REG(BPF_REG_7, BPF_REG_0),
						  BPF_JMP_IMM(BPF_JEQ, BPF_REG_7, 0, 2),
						  BPF_MOV64_REG(BPF_REG_1, BPF_REG_7),
						  VC_CALL(BPF_FUNC_sk_release),
						  BPF_MOV64_IMM(BPF_REG_0, 0),
						  BPF_EXIT_INSN()};
// Each of three nested frames uses 200 bytes, counted as 224 after rounding up to 32, and 3 * 224
// = 672 exceeds the 512-byte limit.
inline const struct bpf_insn stack_672[] = {
	BPF_ST_MEM(BPF_DW, BPF_REG_10, -200, 0), BPF_CALL_REL(1), BPF_EXIT_INSN(),
	BPF_ST_MEM(BPF_DW, BPF_REG_10, -200, 0), BPF_CALL_REL(1), BPF_EXIT_INSN(),
	BPF_ST_MEM(BPF_DW, BPF_REG_10, -200, 0), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
// Eight nested calls plus the main program make nine frames, one more than the verifier allows.
inline const struct bpf_insn nine_frames[] = {
	BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_CALL_REL(1), BPF_EXIT_INSN(),
	BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_CALL_REL(1), BPF_EXIT_INSN(),
	BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};

struct vcase {
	const char *name;
	const struct bpf_insn *insns;
	// Counted in instructions, not bytes.
	u32 len;
	bool priv;
	u32 level;
	u32 flags;
	int ret;
	u32 log_len;
	u32 log_crc; // crc32_le(0, log, log_len)
};

// NAME must be the array itself, since both the label and the length are taken from it.
#define VC(NAME, PRIV, LEVEL, FLAGS, RET, LEN, CRC) {#NAME, NAME, ARRAY_SIZE(NAME), PRIV, LEVEL, FLAGS, RET, LEN, CRC}
// For a program listed more than once, where each row needs its own label.
#define VCN(LABEL, NAME, PRIV, LEVEL, FLAGS, RET, LEN, CRC) {LABEL, NAME, ARRAY_SIZE(NAME), PRIV, LEVEL, FLAGS, RET, LEN, CRC}

// A change to a program, its level or the wording of a verifier message alters the log, so the
// row's length and CRC must change with it. The state-frequency flag on join_unread makes the
// verifier keep states even in so short a program, giving the second path one to match.
inline const struct vcase cases[] = {
	VC(jump_past_end, true, 1, 0, -EINVAL, 132, 0x33a3ffde),
	VC(unreachable, true, 1, 0, -EINVAL, 116, 0xed1407df),
	VCN("self_jump unprivileged", self_jump, false, 1, 0, -EINVAL, 124, 0x5e27ce30),
	VCN("self_jump privileged", self_jump, true, 1, 0, -EINVAL, 274, 0xa135d1da),
	VC(counter, true, 2, 0, 0, 1234, 0x67b0788d),
	VC(join_unread, true, 1, BPF_F_TEST_STATE_FREQ, 0, 299, 0x405a74ff),
	VC(r3_const, true, 2, 0, 0, 288, 0x1013b59e),
	VC(half_slot, true, 2, 0, 0, 337, 0x2febfaf1),
	VC(shift_by_64, true, 2, 0, 0, 357, 0x840fac10),
	VC(ptr_add_ptr, true, 1, 0, -EACCES, 182, 0x2717bf5b),
	VC(mixed_bounds, false, 1, 0, -EACCES, 469, 0x9875a119),
	VC(signed_negative, true, 2, 0, 0, 1404, 0xfc591b5b),
	VCN("never_taken unprivileged", never_taken, false, 2, 0, 0, 614, 0xd9aa0c0a),
	VCN("never_taken privileged", never_taken, true, 2, 0, 0, 707, 0xc209dde5),
	VC(pkt_gt_end, true, 2, 0, 0, 1406, 0x37136f03),
	VC(end_gt_pkt, true, 2, 0, 0, 1404, 0x05402dcb),
	VC(misaligned, true, 1, 0, -EACCES, 177, 0xe22dbc41),
	VC(size_zero, true, 1, 0, -EACCES, 226, 0xb8b74ad3),
	VC(obj_leak, true, 1, 0, -EINVAL, 491, 0xc2f04029),
	VC(obj_release_copy, true, 2, 0, 0, 2458, 0x6c9dd2e7),
	VC(stack_672, true, 1, 0, -EACCES, 880, 0xaf0fa643),
	VC(nine_frames, true, 2, 0, -E2BIG, 1241, 0xe1a8cdfb),
};

} // namespace verifier_cases

#endif
