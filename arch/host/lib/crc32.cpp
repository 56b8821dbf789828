// CRC-32 on the host processor: where it has the carry-less multiply (PCLMULQDQ), blocks of
// 64 bytes are folded in four 128-bit lanes, and the table routine finishes the last 16
// bytes of the folded value and the tail. Without it, and for short buffers, the portable
// routine does all of it. CRC-32C stays portable: the host's own CRC32 instruction is the
// Castagnoli CRC, but nothing here is hot enough to want it yet.
//
// The folding works in the reflected representation of the CRC itself: a 128-bit register
// loaded from 16 bytes holds the coefficient of x^(127-i) in bit i, so its low 64 bits are
// the upper half of the polynomial. A carry-less product of two such 64-bit halves comes out
// multiplied by x once more, which the constants allow for. Moving a 128-bit value V by D
// bits towards the end of the message multiplies it by x^D; with V = L x^64 + H,
//	V x^D = L x^(D+64) + H x^D == x (L (x^(D+63) mod P) + H (x^(D-1) mod P)) (mod P),
// and the right side fits in 96 bits, so it is added into the block that lies D bits on.
#include <ombri/crc32.h>
#include <immintrin.h>
#include "host_cpuid.h"

namespace {

// x^n mod P, reflected (bit 31 is the x^0 coefficient), as lib/crc32.cpp keeps CRCs.
constexpr u32 xn_mod(unsigned int n, u32 poly)
{
	u32 x = 0x80000000u;
	while (n--)
		x = (x >> 1) ^ ((x & 1) ? poly : 0);
	return x;
}

// The pair that moves a 128-bit value D bits on: low lane for L, high lane for H. As a
// 64-bit reflected factor, a remainder of degree < 32 sits in the upper 32 bits.
struct fold_pair {
	u64 lo, hi;
};
constexpr fold_pair fold_by(unsigned int d)
{
	return {(u64)xn_mod(d + 63, CRC32_POLY_LE) << 32, (u64)xn_mod(d - 1, CRC32_POLY_LE) << 32};
}
constexpr fold_pair fold_128 = fold_by(128), fold_256 = fold_by(256), fold_384 = fold_by(384),
		    fold_512 = fold_by(512);

__attribute__((target("sse2,pclmul"))) inline __m128i constants(fold_pair k)
{
	return _mm_set_epi64x((long long)k.hi, (long long)k.lo);
}

__attribute__((target("sse2,pclmul"))) inline __m128i fold(__m128i v, __m128i k)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

__attribute__((target("sse2,pclmul"))) inline __m128i load(const unsigned char *p)
{
	return _mm_loadu_si128((const __m128i *)p);
}

// len >= 64. The running CRC is added into the first four message bytes: there it is
// multiplied by x^(8 len) along with them, as the table routine's register is.
__attribute__((target("sse2,pclmul"))) u32 crc32_le_clmul(u32 crc, const unsigned char *p, size_t len)
{
	__m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int)crc));
	__m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
	p += 64;
	len -= 64;
	const __m128i k512 = constants(fold_512);
	for (; len >= 64; p += 64, len -= 64) {
		x0 = _mm_xor_si128(fold(x0, k512), load(p));
		x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
		x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
		x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
	}
	__m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, constants(fold_384)), fold(x1, constants(fold_256))),
				  _mm_xor_si128(fold(x2, constants(fold_128)), x3));
	const __m128i k128 = constants(fold_128);
	for (; len >= 16; p += 16, len -= 16)
		x = _mm_xor_si128(fold(x, k128), load(p));
	// The folded value stands for the last 16 bytes read: their CRC from zero is the CRC.
	alignas(16) unsigned char last[16];
	_mm_store_si128((__m128i *)last, x);
	crc = crc32_le_portable(0, last, sizeof(last));
	return crc32_le_portable(crc, p, len);
}

} // namespace

u32 crc32_le(u32 crc, unsigned char const *p, size_t len)
{
	if (len >= 64 && host_cpuid::has(host_cpuid::clmul))
		return crc32_le_clmul(crc, p, len);
	return crc32_le_portable(crc, p, len);
}

u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len)
{
	return crc32c_le_portable(crc, p, len);
}
