// A small classic interpreter over a system call's record, written from the instruction
// set's own meaning and independent of the translation, and the random programs and records
// the filter tests and the fuzz target run through both.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/seccomp.h>
#include <ombri/types.h>
#include <uapi/ombri/filter.h>
#include <uapi/ombri/seccomp.h>

namespace seccomp_reference {

using insns = std::vector<struct sock_filter>;

constexpr struct sock_filter S(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

// The verdict of a program the checkers accepted, as the user wrote it (before any rewrite).
// A load outside the record or a code the filter checker refuses ends the run with 0xdead,
// which no accepted program may reach.
inline u32 run(const insns &p, const struct seccomp_data &sd, bool *bad = nullptr)
{
	u32 A = 0, X = 0, M[16] = {};
	auto fail = [&]() {
		if (bad)
			*bad = true;
		return 0xdeadu;
	};
	for (size_t pc = 0; pc < p.size(); pc++) {
		const struct sock_filter &f = p[pc];
		u32 k = f.k;
		switch (f.code) {
		case 0x20:
			if (k >= sizeof(sd) || (k & 3))
				return fail();
			memcpy(&A, (const u8 *)&sd + k, 4);
			break;
		case 0x80: A = 64; break;
		case 0x81: X = 64; break;
		case 0x00: A = k; break;
		case 0x01: X = k; break;
		case 0x02: if (k >= 16) return fail(); M[k] = A; break;
		case 0x03: if (k >= 16) return fail(); M[k] = X; break;
		case 0x60: if (k >= 16) return fail(); A = M[k]; break;
		case 0x61: if (k >= 16) return fail(); X = M[k]; break;
		case 0x07: X = A; break;
		case 0x87: A = X; break;
		case 0x06: return k;
		case 0x16: return A;
		case 0x04: A += k; break;
		case 0x0c: A += X; break;
		case 0x14: A -= k; break;
		case 0x1c: A -= X; break;
		case 0x24: A *= k; break;
		case 0x2c: A *= X; break;
		case 0x34: if (!k) return fail(); A /= k; break;
		case 0x3c: if (!X) return 0; A /= X; break;
		case 0x44: A |= k; break;
		case 0x4c: A |= X; break;
		case 0x54: A &= k; break;
		case 0x5c: A &= X; break;
		case 0x64: if (k >= 32) return fail(); A <<= k; break;
		case 0x6c: A = X >= 32 ? 0 : A << X; break;
		case 0x74: if (k >= 32) return fail(); A >>= k; break;
		case 0x7c: A = X >= 32 ? 0 : A >> X; break;
		case 0xa4: A ^= k; break;
		case 0xac: A ^= X; break;
		case 0x84: A = 0u - A; break;
		case 0x05: pc += k; break;
		case 0x15: pc += A == k ? f.jt : f.jf; break;
		case 0x1d: pc += A == X ? f.jt : f.jf; break;
		case 0x25: pc += A > k ? f.jt : f.jf; break;
		case 0x2d: pc += A > X ? f.jt : f.jf; break;
		case 0x35: pc += A >= k ? f.jt : f.jf; break;
		case 0x3d: pc += A >= X ? f.jt : f.jf; break;
		case 0x45: pc += (A & k) ? f.jt : f.jf; break;
		case 0x4d: pc += (A & X) ? f.jt : f.jf; break;
		default:
			return fail();
		}
	}
	return fail();
}

inline struct seccomp_data random_data(std::mt19937_64 &rng)
{
	struct seccomp_data sd;
	// Small call numbers and the two architectures, so that comparisons against them hit.
	sd.nr = (int)(rng() % 8) - 1;
	sd.arch = rng() & 1 ? 0xc00000b7u : 0x40000028u;
	sd.instruction_pointer = rng();
	for (auto &a : sd.args)
		a = rng() % 3 == 0 ? rng() % 4 : rng();
	return sd;
}

// A program of n instructions (n >= 2) that the common checks and the filter checker accept,
// unless it reads a scratch word no path has stored.
inline insns random_program(std::mt19937_64 &rng, unsigned n)
{
	static const u16 alu_k[] = {0x04, 0x14, 0x24, 0x44, 0x54, 0xa4};
	static const u16 alu_x[] = {0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0xac};
	static const u16 jumps[] = {0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d};
	static const u32 small[] = {0, 1, 2, 3, 5, 0xc00000b7, 0x40000028, 0xffffffff};
	insns p;
	for (unsigned i = 0; i + 1 < n; i++) {
		unsigned room = n - 1 - i; // instructions after this one, the return included
		u32 k = rng() & 1 ? small[rng() % 8] : (u32)rng();
		switch (rng() % 12) {
		case 0:
		case 1:
			p.push_back(S(0x20, (u32)(rng() % 16) * 4));
			break;
		case 2:
			p.push_back(S(rng() & 1 ? 0x00 : 0x01, k));
			break;
		case 3:
			p.push_back(S(rng() & 1 ? 0x80 : 0x81));
			break;
		case 4:
			p.push_back(S(alu_k[rng() % 6], k));
			break;
		case 5:
			p.push_back(S(alu_x[rng() % 7]));
			break;
		case 6: {
			u16 code = rng() % 3 == 0 ? 0x34 : (rng() & 1 ? 0x64 : 0x74);
			p.push_back(S(code, code == 0x34 ? 1 + (u32)(rng() % 7) : (u32)(rng() % 32)));
			break;
		}
		case 7:
			p.push_back(S(rng() % 3 == 0 ? 0x84 : (rng() & 1 ? 0x07 : 0x87)));
			break;
		case 8:
			p.push_back(S(rng() & 1 ? 0x02 : 0x03, (u32)(rng() % 4)));
			break;
		case 9:
			p.push_back(S(rng() & 1 ? 0x60 : 0x61, (u32)(rng() % 4)));
			break;
		case 10:
			p.push_back(S(0x05, (u32)(rng() % room)));
			break;
		default: {
			unsigned lim = room > 256 ? 256 : room;
			p.push_back(S(jumps[rng() % 8], k, (u8)(rng() % lim), (u8)(rng() % lim)));
			break;
		}
		}
	}
	static const u32 actions[] = {SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | 1, SECCOMP_RET_TRAP | 7,
				      SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_LOG, SECCOMP_RET_TRACE | 3};
	p.push_back(rng() % 3 == 0 ? S(0x16) : S(0x06, actions[rng() % 6]));
	return p;
}

// The program as the seccomp call takes it: from user memory, through the filter checker.
// The kernel's copy is rewritten, never the caller's.
inline int create(const insns &p, struct bpf_prog **fp)
{
	static insns window;
	window = p;
	const unsigned long base = 0x50000;
	host_user_window(base, window.data(), window.size() * sizeof(window[0]));
	struct sock_fprog fprog = {(unsigned short)p.size(), (struct sock_filter *)base};
	*fp = nullptr;
	int err = bpf_prog_create_from_user(fp, &fprog, seccomp_check_filter, false);
	host_user_window(0, nullptr, 0);
	return err;
}

} // namespace seccomp_reference
