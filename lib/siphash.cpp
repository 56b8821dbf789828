// SipHash-2-4 and its half variant (SipHash-1-3 on 64-bit words, folded to 32 bits).
// Straight-line code: the rounds are unrolled by the compiler from the fixed counts below, and
// the fixed-width helpers hash their words without building a byte buffer.
#include <ombri/siphash.h>

namespace {

constexpr u64 rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }

struct sip_state {
	u64 v0, v1, v2, v3;

	sip_state(u64 k0, u64 k1)
		: v0(0x736f6d6570736575ULL ^ k0), v1(0x646f72616e646f6dULL ^ k1),
		  v2(0x6c7967656e657261ULL ^ k0), v3(0x7465646279746573ULL ^ k1)
	{
	}

	__always_inline void round()
	{
		v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
		v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
		v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
		v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
	}

	template <int C> __always_inline void compress(u64 m)
	{
		v3 ^= m;
		for (int i = 0; i < C; i++)
			round();
		v0 ^= m;
	}

	template <int D> __always_inline u64 finish()
	{
		v2 ^= 0xff;
		for (int i = 0; i < D; i++)
			round();
		return v0 ^ v1 ^ v2 ^ v3;
	}
};

__always_inline u64 load_le64(const u8 *p)
{
	u64 v = 0;
	for (int i = 0; i < 8; i++)
		v |= (u64)p[i] << (8 * i);
	return v;
}

template <int C, int D> u64 sip_bytes(const void *data, size_t len, u64 k0, u64 k1)
{
	const u8 *p = (const u8 *)data;
	const u8 *end = p + (len - len % 8);
	sip_state s(k0, k1);
	u64 b = (u64)len << 56;

	for (; p != end; p += 8)
		s.compress<C>(load_le64(p));
	for (unsigned i = 0; i < len % 8; i++)
		b |= (u64)p[i] << (8 * i);
	s.compress<C>(b);
	return s.finish<D>();
}

// Hashes whole 64-bit words: the same as the byte string of their little-endian bytes,
// with `tail` bytes (0..7) of one more word `last` and the total length `len`.
template <int C, int D, int N>
__always_inline u64 sip_words(const u64 (&w)[N], u64 last, u64 len, u64 k0, u64 k1)
{
	sip_state s(k0, k1);
	for (int i = 0; i < N; i++)
		s.compress<C>(w[i]);
	s.compress<C>(len << 56 | last);
	return s.finish<D>();
}

// The half variant's 64-bit state folded to the 32 bits its callers keep.
constexpr u32 fold32(u64 h) { return (u32)(h >> 32) ^ (u32)h; }

} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	return sip_bytes<2, 4>(data, len, key->key[0], key->key[1]);
}

u64 siphash_1u64(u64 a, const siphash_key_t *key)
{
	const u64 w[] = { a };
	return sip_words<2, 4>(w, 0, 8, key->key[0], key->key[1]);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key)
{
	const u64 w[] = { a, b };
	return sip_words<2, 4>(w, 0, 16, key->key[0], key->key[1]);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key)
{
	const u64 w[] = { a, b, c };
	return sip_words<2, 4>(w, 0, 24, key->key[0], key->key[1]);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key)
{
	const u64 w[] = { a, b, c, d };
	return sip_words<2, 4>(w, 0, 32, key->key[0], key->key[1]);
}

u64 siphash_1u32(u32 a, const siphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);
	s.compress<2>(4ULL << 56 | a);
	return s.finish<4>();
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key)
{
	const u64 w[] = { (u64)b << 32 | a };
	return sip_words<2, 4>(w, c, 12, key->key[0], key->key[1]);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	return fold32(sip_bytes<1, 3>(data, len, key->key[0], key->key[1]));
}

u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key)
{
	sip_state s(key->key[0], key->key[1]);
	s.compress<1>(4ULL << 56 | a);
	return fold32(s.finish<3>());
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key)
{
	const u64 w[] = { (u64)b << 32 | a };
	return fold32(sip_words<1, 3>(w, 0, 8, key->key[0], key->key[1]));
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key)
{
	const u64 w[] = { (u64)b << 32 | a };
	return fold32(sip_words<1, 3>(w, c, 12, key->key[0], key->key[1]));
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key)
{
	const u64 w[] = { (u64)b << 32 | a, (u64)d << 32 | c };
	return fold32(sip_words<1, 3>(w, 0, 16, key->key[0], key->key[1]));
}
