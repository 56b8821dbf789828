// SHA-1 block transform. The 80-word message schedule is computed on the fly in a 16-word
// ring (word t in slot t mod 16), so the caller's workspace is 64 bytes, not 320.
#include <ombri/sha1.h>
#include <ombri/unaligned.h>

#define SHA_ROL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define W(t) (array[(t) & 15])
#define SRC(t) get_unaligned_be32((const u32 *)data + (t))
#define MIX(t) SHA_ROL(W((t) + 13) ^ W((t) + 8) ^ W((t) + 2) ^ W(t), 1)

// One step: the new word (from the block or the schedule) is stored in the ring, then the
// five state words rotate by renaming the arguments of the next step.
#define SHA_ROUND(t, input, fn, constant, A, B, C, D, E) do { \
	u32 TEMP = input(t); \
	W(t) = TEMP; \
	E += TEMP + SHA_ROL(A, 5) + (fn) + (constant); \
	B = SHA_ROL(B, 30); } while (0)

#define T_0_15(t, A, B, C, D, E) SHA_ROUND(t, SRC, (((C ^ D) & B) ^ D), 0x5a827999, A, B, C, D, E)
#define T_16_19(t, A, B, C, D, E) SHA_ROUND(t, MIX, (((C ^ D) & B) ^ D), 0x5a827999, A, B, C, D, E)
#define T_20_39(t, A, B, C, D, E) SHA_ROUND(t, MIX, (B ^ C ^ D), 0x6ed9eba1, A, B, C, D, E)
#define T_40_59(t, A, B, C, D, E) SHA_ROUND(t, MIX, ((B & C) + (D & (B ^ C))), 0x8f1bbcdc, A, B, C, D, E)
#define T_60_79(t, A, B, C, D, E) SHA_ROUND(t, MIX, (B ^ C ^ D), 0xca62c1d6, A, B, C, D, E)

// Five steps bring the state words back to their original names.
#define FIVE(T, t) \
	T((t) + 0, A, B, C, D, E); T((t) + 1, E, A, B, C, D); T((t) + 2, D, E, A, B, C); \
	T((t) + 3, C, D, E, A, B); T((t) + 4, B, C, D, E, A)

void sha_transform(u32 *digest, const char *data, u32 *array)
{
	u32 A = digest[0], B = digest[1], C = digest[2], D = digest[3], E = digest[4];

	FIVE(T_0_15, 0); FIVE(T_0_15, 5); FIVE(T_0_15, 10);
	T_0_15(15, A, B, C, D, E);
	T_16_19(16, E, A, B, C, D); T_16_19(17, D, E, A, B, C); T_16_19(18, C, D, E, A, B);
	T_16_19(19, B, C, D, E, A);
	FIVE(T_20_39, 20); FIVE(T_20_39, 25); FIVE(T_20_39, 30); FIVE(T_20_39, 35);
	FIVE(T_40_59, 40); FIVE(T_40_59, 45); FIVE(T_40_59, 50); FIVE(T_40_59, 55);
	FIVE(T_60_79, 60); FIVE(T_60_79, 65); FIVE(T_60_79, 70); FIVE(T_60_79, 75);

	digest[0] += A;
	digest[1] += B;
	digest[2] += C;
	digest[3] += D;
	digest[4] += E;
}

void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}
