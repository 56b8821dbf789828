// Programs that run both compiled and on the test interpreter, on the host and in the
// test image: arithmetic of both widths, every condition, the stack with atomic adds,
// helper calls and FNV-1a. Each is safe for any 64-byte context and a 512-byte stack.
#pragma once

#include <ombri/bpf.h>

namespace bpf_corpus {

// Test helpers: plain functions, called by their distance from the call base.
inline u64 helper_mix(u64 a, u64 b, u64 c, u64 d, u64 e) { return a * 3 + (b ^ c) - (d << 2) + e; }
inline u64 helper_min(u64 a, u64 b, u64, u64, u64) { return a < b ? a : b; }
inline u64 (*const test_helpers[])(u64, u64, u64, u64, u64) = {helper_mix, helper_min};

inline s32 helper_imm(int which) { return (s32)((long)test_helpers[which] - (long)__bpf_call_base); }

inline u64 call_by_imm(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	for (auto *h : test_helpers)
		if ((s32)((long)h - (long)__bpf_call_base) == imm)
			return h(r1, r2, r3, r4, r5);
	return 0xdeadbeef;
}

} // namespace bpf_corpus

#define BPF_CORPUS_SIZE 5u
#define BPF_CORPUS_MAX_LEN 256u
#define BPF_CORPUS_STACK 512u

// Program n into out; its length.
inline unsigned bpf_corpus_program(unsigned which, struct bpf_insn *out)
{
	using bpf_corpus::helper_imm;
	auto copy = [out](const struct bpf_insn *p, unsigned len) {
		for (unsigned i = 0; i < len; i++)
			out[i] = p[i];
		return len;
	};
	switch (which) {
	case 0: {
		// Arithmetic of both widths on the context's words.
		const struct bpf_insn p[] = {
			BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 0), BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, 8),
			BPF_LDX_MEM(BPF_W, BPF_REG_4, BPF_REG_1, 16), BPF_LDX_MEM(BPF_H, BPF_REG_5, BPF_REG_1, 20),
			BPF_MOV64_REG(BPF_REG_0, BPF_REG_2), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3),
			BPF_ALU32_REG(BPF_SUB, BPF_REG_2, BPF_REG_4), BPF_ALU64_REG(BPF_MUL, BPF_REG_3, BPF_REG_2),
			BPF_ALU64_REG(BPF_DIV, BPF_REG_0, BPF_REG_5), BPF_ALU32_REG(BPF_MOD, BPF_REG_3, BPF_REG_5),
			BPF_ALU64_REG(BPF_XOR, BPF_REG_0, BPF_REG_3), BPF_ALU32_IMM(BPF_ARSH, BPF_REG_4, 7),
			BPF_ALU64_IMM(BPF_ARSH, BPF_REG_2, 63), BPF_ALU64_REG(BPF_OR, BPF_REG_0, BPF_REG_4),
			BPF_ALU64_REG(BPF_LSH, BPF_REG_3, BPF_REG_5), BPF_ALU32_REG(BPF_RSH, BPF_REG_2, BPF_REG_5),
			BPF_ALU64_REG(BPF_ARSH, BPF_REG_4, BPF_REG_5), BPF_ALU64_REG(BPF_AND, BPF_REG_0, BPF_REG_3),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_2), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_4),
			BPF_RAW_INSN(BPF_ALU64 | BPF_NEG, BPF_REG_3, 0, 0, 0), BPF_ALU32_IMM(BPF_MUL, BPF_REG_3, -3),
			BPF_ALU64_IMM(BPF_MOD, BPF_REG_3, 77777), BPF_ALU32_IMM(BPF_DIV, BPF_REG_0, 0x10001),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3), BPF_ENDIAN(BPF_TO_BE, BPF_REG_0, 64),
			BPF_ENDIAN(BPF_TO_BE, BPF_REG_2, 16), BPF_ENDIAN(BPF_TO_LE, BPF_REG_4, 32), BPF_ENDIAN(BPF_TO_BE, BPF_REG_5, 32),
			BPF_ALU64_REG(BPF_XOR, BPF_REG_0, BPF_REG_2), BPF_ALU64_REG(BPF_XOR, BPF_REG_0, BPF_REG_4),
			BPF_ALU64_REG(BPF_XOR, BPF_REG_0, BPF_REG_5), BPF_LD_IMM64(BPF_REG_6, 0xfedcba9876543210ULL),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_6), BPF_EXIT_INSN(),
		};
		return copy(p, sizeof(p) / sizeof(p[0]));
	}
	case 2: {
		// The stack: stores and loads of every size, constants stored, atomic adds.
		const struct bpf_insn p[] = {
			BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 0), BPF_STX_MEM(BPF_DW, BPF_REG_10, BPF_REG_2, -8),
			BPF_STX_MEM(BPF_W, BPF_REG_10, BPF_REG_2, -12), BPF_STX_MEM(BPF_H, BPF_REG_10, BPF_REG_2, -14),
			BPF_STX_MEM(BPF_B, BPF_REG_10, BPF_REG_2, -15), BPF_ST_MEM(BPF_DW, BPF_REG_10, -512, -77),
			BPF_ST_MEM(BPF_W, BPF_REG_10, -24, 0x12345678), BPF_ST_MEM(BPF_H, BPF_REG_10, -26, -2),
			BPF_ST_MEM(BPF_B, BPF_REG_10, -27, 0x81), BPF_STX_XADD(BPF_DW, BPF_REG_10, BPF_REG_2, -8),
			BPF_STX_XADD(BPF_W, BPF_REG_10, BPF_REG_2, -24), BPF_STX_XADD(BPF_DW, BPF_REG_1, BPF_REG_2, 32),
			BPF_STX_XADD(BPF_W, BPF_REG_1, BPF_REG_2, 40), BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_10, -8),
			BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_10, -12), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3),
			BPF_LDX_MEM(BPF_B, BPF_REG_3, BPF_REG_10, -27), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3),
			BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_10, -512), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3),
			BPF_STX_MEM(BPF_DW, BPF_REG_1, BPF_REG_0, 48), BPF_EXIT_INSN(),
		};
		return copy(p, sizeof(p) / sizeof(p[0]));
	}
	case 3: {
		// Helper calls keep R6-R9 and the frame pointer.
		const struct bpf_insn p[] = {
			BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_LDX_MEM(BPF_DW, BPF_REG_7, BPF_REG_6, 0),
			BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, 99), BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_6, 0),
			BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_6, 8), BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_6, 16),
			BPF_LDX_MEM(BPF_DW, BPF_REG_4, BPF_REG_6, 24), BPF_MOV64_IMM(BPF_REG_5, 5),
			BPF_EMIT_CALL_IMM(helper_imm(0)), BPF_MOV64_REG(BPF_REG_8, BPF_REG_0),
			BPF_MOV64_REG(BPF_REG_1, BPF_REG_0), BPF_MOV64_REG(BPF_REG_2, BPF_REG_7),
			BPF_EMIT_CALL_IMM(helper_imm(1)), BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_8),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_7), BPF_LDX_MEM(BPF_DW, BPF_REG_9, BPF_REG_10, -8),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_9), BPF_EXIT_INSN(),
		};
		return copy(p, sizeof(p) / sizeof(p[0]));
	}
	case 4: {
		// FNV-1a over the context's 64 bytes: a loop with a backward jump.
		const struct bpf_insn p[] = {
			BPF_MOV32_IMM(BPF_REG_0, (s32)2166136261u), BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_REG(BPF_REG_3, BPF_REG_1),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_3, BPF_REG_2), BPF_LDX_MEM(BPF_B, BPF_REG_4, BPF_REG_3, 0),
			BPF_ALU32_REG(BPF_XOR, BPF_REG_0, BPF_REG_4), BPF_ALU32_IMM(BPF_MUL, BPF_REG_0, 16777619),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 1), BPF_JMP_IMM(BPF_JLT, BPF_REG_2, 64, -7), BPF_EXIT_INSN(),
		};
		return copy(p, sizeof(p) / sizeof(p[0]));
	}
	default: {
		// Every condition of both widths, register and constant, counted into R0.
		struct bpf_insn *j0 = out;
		unsigned n = 0;
		const struct bpf_insn head[] = {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 0),
						  BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, 8), BPF_MOV64_IMM(BPF_REG_0, 0)};
		for (const auto &in : head)
			j0[n++] = in;
		const u8 ops[] = {BPF_JEQ, BPF_JNE, BPF_JGT, BPF_JGE, BPF_JLT, BPF_JLE, BPF_JSGT, BPF_JSGE, BPF_JSLT, BPF_JSLE, BPF_JSET};
		int bit = 0;
		for (u8 op : ops)
			for (int form = 0; form < 4; form++) {
				s32 k = (s32)(0x80000000u >> (bit % 31)) ^ (bit * 0x1235);
				struct bpf_insn in = form == 0   ? BPF_JMP_REG(op, BPF_REG_2, BPF_REG_3, 1)
						     : form == 1 ? BPF_JMP32_REG(op, BPF_REG_2, BPF_REG_3, 1)
						     : form == 2 ? BPF_JMP_IMM(op, BPF_REG_2, k, 1)
								 : BPF_JMP32_IMM(op, BPF_REG_3, k, 1);
				// Each comparison owns one bit of R0: set when its jump was not taken.
				j0[n++] = (BPF_ALU64_IMM(BPF_LSH, BPF_REG_0, 1));
				j0[n++] = (in);
				j0[n++] = (BPF_ALU64_IMM(BPF_OR, BPF_REG_0, 1));
				bit++;
			}
		j0[n++] = BPF_EXIT_INSN();
		return n;
	}
	}
}
