// CRC-32 and CRC-32C with the ARMv8 CRC32 instructions, when the CPU has them.
//
// Until alternatives patching exists the choice is a capability test on each call; the test
// is one ID-register read, far cheaper than the CRC itself.
#include <ombri/crc32.h>
#include <ombri/unaligned.h>
#include <asm/cpufeature.h>

namespace {

struct crc32_insns {
	static __attribute__((target("crc"))) u32 x(u32 c, u64 v) { return __builtin_arm_crc32d(c, v); }
	static __attribute__((target("crc"))) u32 w(u32 c, u32 v) { return __builtin_arm_crc32w(c, v); }
	static __attribute__((target("crc"))) u32 h(u32 c, u16 v) { return __builtin_arm_crc32h(c, v); }
	static __attribute__((target("crc"))) u32 b(u32 c, u8 v) { return __builtin_arm_crc32b(c, v); }
};

struct crc32c_insns {
	static __attribute__((target("crc"))) u32 x(u32 c, u64 v) { return __builtin_arm_crc32cd(c, v); }
	static __attribute__((target("crc"))) u32 w(u32 c, u32 v) { return __builtin_arm_crc32cw(c, v); }
	static __attribute__((target("crc"))) u32 h(u32 c, u16 v) { return __builtin_arm_crc32ch(c, v); }
	static __attribute__((target("crc"))) u32 b(u32 c, u8 v) { return __builtin_arm_crc32cb(c, v); }
};

template <typename I>
__attribute__((target("crc"))) u32 crc32_insn_path(u32 crc, const unsigned char *p, size_t len)
{
	if (len < 16) {
		if (len & 8) {
			crc = I::x(crc, get_unaligned_le64(p));
			p += 8;
		}
		if (len & 4) {
			crc = I::w(crc, get_unaligned_le32(p));
			p += 4;
		}
		if (len & 2) {
			crc = I::h(crc, get_unaligned_le16(p));
			p += 2;
		}
		if (len & 1)
			crc = I::b(crc, *p);
		return crc;
	}

	size_t r = len % 32;
	if (r) {
		// The odd head is folded from the first 16 bytes, and its 16-byte part (bit 4)
		// from the 16 bytes that end at offset r, so that the rest is whole 32-byte chunks.
		u64 a = get_unaligned_le64(p), b = get_unaligned_le64(p + 8);
		u64 c = get_unaligned_le64(p + (r % 16)), d = get_unaligned_le64(p + (r % 16) + 8);
		u64 word = a;
		if (r & 8) {
			crc = I::x(crc, word);
			word = b;
		}
		if (r & 4) {
			crc = I::w(crc, (u32)word);
			word >>= 32;
		}
		if (r & 2) {
			crc = I::h(crc, (u16)word);
			word >>= 16;
		}
		if (r & 1)
			crc = I::b(crc, (u8)word);
		if (r & 16) {
			crc = I::x(crc, c);
			crc = I::x(crc, d);
		}
		p += r;
		len -= r;
	}
	for (; len; len -= 32, p += 32) {
		crc = I::x(crc, get_unaligned_le64(p));
		crc = I::x(crc, get_unaligned_le64(p + 8));
		crc = I::x(crc, get_unaligned_le64(p + 16));
		crc = I::x(crc, get_unaligned_le64(p + 24));
	}
	return crc;
}

} // namespace

u32 crc32_le(u32 crc, unsigned char const *p, size_t len)
{
	if (!cpus_have_const_cap(ARM64_HAS_CRC32))
		return crc32_le_portable(crc, p, len);
	return crc32_insn_path<crc32_insns>(crc, p, len);
}

u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len)
{
	if (!cpus_have_const_cap(ARM64_HAS_CRC32))
		return crc32c_le_portable(crc, p, len);
	return crc32_insn_path<crc32c_insns>(crc, p, len);
}
