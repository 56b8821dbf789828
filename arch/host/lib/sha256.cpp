// SHA-256 blocks on the host processor: its SHA extensions where the CPU has them (with
// SSSE3 and SSE4.1 for the shuffles around them), the portable transform otherwise.
//
// The instructions keep the eight state words in two registers as (A, B, E, F) and
// (C, D, G, H), from the high lane down; each sha256rnds2 does two rounds from the two low
// words of its third operand (message word plus round constant), and sha256msg1/msg2 extend
// the message schedule four words at a time.
#include <ombri/crypto/sha256.h>
#include <immintrin.h>
#include "host_cpuid.h"

namespace {

#define SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

SHA_TARGET void sha256_blocks_shani(u32 state[8], const u8 *data, size_t blocks)
{
	// Each 32-bit word of the message is big-endian.
	const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
	__m128i dcba = _mm_loadu_si128((const __m128i *)&state[0]);
	__m128i hgfe = _mm_loadu_si128((const __m128i *)&state[4]);
	__m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
	__m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
	__m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
	__m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

	for (; blocks; blocks--, data += SHA256_BLOCK_SIZE) {
		const __m128i abef_in = abef, cdgh_in = cdgh;
		__m128i w[4];
		for (int i = 0; i < 4; i++)
			w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), bswap);
		// Group g: rounds 4g .. 4g+3 from w[g % 4]. While they run, the words of group g+1
		// are finished (the sigma1 step needs group g), and group g+3 gets its sigma0 step.
#pragma clang loop unroll(full)
		for (int g = 0; g < 16; g++) {
			__m128i cur = w[g % 4];
			__m128i wk = _mm_add_epi32(cur, _mm_loadu_si128((const __m128i *)&sha256_k[4 * g]));
			cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
			if (g >= 3 && g <= 14) {
				__m128i t7 = _mm_alignr_epi8(cur, w[(g + 3) % 4], 4);
				w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], t7), cur);
			}
			abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
			if (g >= 1 && g <= 12)
				w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], cur);
		}
		abef = _mm_add_epi32(abef, abef_in);
		cdgh = _mm_add_epi32(cdgh, cdgh_in);
	}

	__m128i feba = _mm_shuffle_epi32(abef, 0x1b);
	__m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
	_mm_storeu_si128((__m128i *)&state[0], _mm_blend_epi16(feba, dchg, 0xf0));
	_mm_storeu_si128((__m128i *)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace

void sha256_blocks(u32 state[8], const u8 *data, size_t blocks)
{
	using namespace host_cpuid;
	if (has(sha | ssse3 | sse41))
		sha256_blocks_shani(state, data, blocks);
	else
		sha256_blocks_portable(state, data, blocks);
}
