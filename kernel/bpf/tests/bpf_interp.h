// A BPF interpreter for tests: the system itself has none (every program is compiled), so
// the compiled code is held to this one. Division by zero gives 0 and modulo by zero
// leaves the destination, as the compiled code's UDIV does; loads and stores are real
// memory accesses, so that the sanitizers see a stray one; the internal tail call 0xf5
// follows the compiled sequence, chain counter included.
#pragma once

#include <ombri/bpf.h>
#include <ombri/string.h>

namespace bpf_test {

struct interp {
	// Helpers by the call's immediate (distance from __bpf_call_base).
	u64 (*call)(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5) = nullptr;
	int tail_calls = 0;
	const char *error = nullptr;
	// The program's stack; R10 points at its end. Each BPF-to-BPF call gets a frame of
	// its own from `frames`, deepest last.
	u8 stack[MAX_BPF_STACK] __attribute__((aligned(16)));
	u8 frames[7][MAX_BPF_STACK] __attribute__((aligned(16)));
	int depth = 0;

	u64 run(const struct bpf_prog *prog, const void *ctx)
	{
		memset(stack, 0, sizeof(stack));
		error = nullptr;
		tail_calls = 0;
		depth = 0;
		u64 regs[MAX_BPF_EXT_REG] = {};
		regs[BPF_REG_1] = (u64)(unsigned long)ctx;
		regs[BPF_REG_10] = (u64)(unsigned long)(stack + sizeof(stack));
		return exec(prog, regs);
	}

	u64 exec(const struct bpf_prog *prog, u64 *regs, u32 start = 0)
	{
		const struct bpf_insn *insn = prog->insnsi;
		for (u32 pc = start; pc < prog->len;) {
			const struct bpf_insn &in = insn[pc];
			u64 &dst = regs[in.dst_reg];
			u64 src = BPF_SRC(in.code) == BPF_X ? regs[in.src_reg] : (u64)(s64)in.imm;
			u8 cls = BPF_CLASS(in.code), op = BPF_OP(in.code);
			pc++;
			switch (cls) {
			case BPF_ALU64:
			case BPF_ALU: {
				bool w = cls == BPF_ALU;
				u64 a = w ? (u32)dst : dst, b = w ? (u32)src : src, r = 0;
				unsigned bits = w ? 32 : 64;
				switch (op) {
				case BPF_ADD: r = a + b; break;
				case BPF_SUB: r = a - b; break;
				case BPF_MUL: r = a * b; break;
				case BPF_DIV: r = b ? a / b : 0; break;
				case BPF_MOD: r = b ? a % b : a; break;
				case BPF_OR: r = a | b; break;
				case BPF_AND: r = a & b; break;
				case BPF_XOR: r = a ^ b; break;
				case BPF_LSH: r = a << (b & (bits - 1)); break;
				case BPF_RSH: r = a >> (b & (bits - 1)); break;
				case BPF_ARSH:
					r = w ? (u32)((s32)a >> (b & 31)) : (u64)((s64)a >> (b & 63));
					break;
				case BPF_NEG: r = -a; break;
				case BPF_MOV: r = b; break;
				case BPF_END: {
					if (w && BPF_SRC(in.code) == BPF_TO_BE) {
						r = in.imm == 16 ? __builtin_bswap16((u16)dst)
						    : in.imm == 32 ? __builtin_bswap32((u32)dst)
								   : __builtin_bswap64(dst);
					} else if (w) {
						r = in.imm == 16 ? (u16)dst : in.imm == 32 ? (u32)dst : dst;
					} else {
						error = "64-bit byte swap";
						return 0;
					}
					dst = r;
					continue;
				}
				default: error = "unknown ALU operation"; return 0;
				}
				dst = w ? (u32)r : r;
				break;
			}
			case BPF_LDX: {
				const void *p = (const void *)(unsigned long)(regs[in.src_reg] + in.off);
				dst = load(p, BPF_SIZE(in.code));
				break;
			}
			case BPF_ST:
				if (BPF_MODE(in.code) == BPF_NOSPEC)
					break;
				store((void *)(unsigned long)(dst + in.off), BPF_SIZE(in.code), (u64)(s64)in.imm);
				break;
			case BPF_STX: {
				void *p = (void *)(unsigned long)(dst + in.off);
				// An atomic add orders nothing, as the compiled one does not.
				if (BPF_MODE(in.code) == BPF_XADD) {
					if (BPF_SIZE(in.code) == BPF_W)
						__atomic_fetch_add((u32 *)p, (u32)regs[in.src_reg], __ATOMIC_RELAXED);
					else
						__atomic_fetch_add((u64 *)p, regs[in.src_reg], __ATOMIC_RELAXED);
				} else {
					store(p, BPF_SIZE(in.code), regs[in.src_reg]);
				}
				break;
			}
			case BPF_LD:
				if (in.code != (BPF_LD | BPF_IMM | BPF_DW)) {
					error = "classic load";
					return 0;
				}
				dst = (u32)in.imm | ((u64)(u32)insn[pc].imm << 32);
				pc++;
				break;
			case BPF_JMP:
			case BPF_JMP32: {
				if (in.code == (BPF_JMP | BPF_EXIT))
					return regs[BPF_REG_0];
				if (in.code == (BPF_JMP | BPF_CALL) && in.src_reg == BPF_PSEUDO_CALL) {
					// A compiled program keeps the call's distance in the offset field.
					s32 rel = prog->aux && prog->aux->func_cnt ? in.off : in.imm;
					if (depth >= 7) {
						error = "call frames";
						return 0;
					}
					u64 saved[5] = {regs[6], regs[7], regs[8], regs[9], regs[10]};
					regs[BPF_REG_10] = (u64)(unsigned long)(frames[depth] + MAX_BPF_STACK);
					memset(frames[depth], 0, MAX_BPF_STACK);
					depth++;
					regs[BPF_REG_0] = exec(prog, regs, (u32)((s32)pc + rel));
					depth--;
					for (int r = 0; r < 5; r++)
						regs[6 + r] = saved[r];
					if (error)
						return 0;
					continue;
				}
				if (in.code == (BPF_JMP | BPF_CALL)) {
					regs[BPF_REG_0] = call ? call(in.imm, regs[1], regs[2], regs[3], regs[4], regs[5]) : 0;
					continue;
				}
				if (in.code == (BPF_JMP | BPF_TAIL_CALL)) {
					auto *array = (struct bpf_array *)(unsigned long)regs[BPF_REG_2];
					u32 index = (u32)regs[BPF_REG_3];
					regs[BPF_REG_3] = index;
					if (index >= array->map.max_entries || tail_calls > MAX_TAIL_CALL_CNT)
						continue;
					tail_calls++;
					auto *next = (const struct bpf_prog *)array->ptrs[index];
					if (!next)
						continue;
					prog = next;
					insn = prog->insnsi;
					pc = 0;
					continue;
				}
				if (in.code == (BPF_JMP | BPF_JA)) {
					pc += in.off;
					continue;
				}
				bool w = cls == BPF_JMP32;
				u64 a = w ? (u32)dst : dst, b = w ? (u32)src : src;
				s64 sa = w ? (s64)(s32)a : (s64)a, sb = w ? (s64)(s32)b : (s64)b;
				bool t;
				switch (op) {
				case BPF_JEQ: t = a == b; break;
				case BPF_JNE: t = a != b; break;
				case BPF_JGT: t = a > b; break;
				case BPF_JGE: t = a >= b; break;
				case BPF_JLT: t = a < b; break;
				case BPF_JLE: t = a <= b; break;
				case BPF_JSGT: t = sa > sb; break;
				case BPF_JSGE: t = sa >= sb; break;
				case BPF_JSLT: t = sa < sb; break;
				case BPF_JSLE: t = sa <= sb; break;
				case BPF_JSET: t = (a & b) != 0; break;
				default: error = "unknown jump"; return 0;
				}
				if (t)
					pc += in.off;
				break;
			}
			}
		}
		error = "ran off the end";
		return 0;
	}

	static u64 load(const void *p, u8 size)
	{
		switch (size) {
		case BPF_B: return *(const u8 *)p;
		case BPF_H: { u16 v; memcpy(&v, p, 2); return v; }
		case BPF_W: { u32 v; memcpy(&v, p, 4); return v; }
		default: { u64 v; memcpy(&v, p, 8); return v; }
		}
	}
	static void store(void *p, u8 size, u64 v)
	{
		switch (size) {
		case BPF_B: *(u8 *)p = (u8)v; break;
		case BPF_H: { u16 x = (u16)v; memcpy(p, &x, 2); break; }
		case BPF_W: { u32 x = (u32)v; memcpy(p, &x, 4); break; }
		default: memcpy(p, &v, 8); break;
		}
	}
};

} // namespace bpf_test
