// LZO-RLE: an LZO1X-1 encoder of our own that looks for a run of zero bytes before it looks
// for a match. Memory pages that compress well are mostly zeros; a run is coded as one
// literal zero and a match at distance 1 covering the rest, which the plain LZO1X decoder
// restores. The encoder checks its output limit on every byte, so a destination smaller
// than the worst case gets LZO_E_OUTPUT_OVERRUN and nothing written past it.
#include <ombri/lzo.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

// The stream's instruction ranges: 2-byte matches reach 2048 bytes back and code 3 to 8
// bytes, 3-byte ones 16384 back, 4-byte-offset ones up to 49151 back.
constexpr size_t m2_max_len = 8;
constexpr size_t m2_max_offset = 2048;
constexpr size_t m3_max_offset = 16384;
constexpr size_t m4_max_offset = 49151;
constexpr size_t m3_marker = 32;
constexpr size_t m4_marker = 16;
// The shortest zero run worth coding: one literal and a 3-byte match.
constexpr size_t min_zero_run = 4;
constexpr unsigned int max_hash_bits = 14;

struct lzo_out {
	u8 *p;
	u8 *end;
	u8 *start;
	bool overrun;

	void put(u8 v)
	{
		if (p == end) {
			overrun = true;
			return;
		}
		*p++ = v;
	}
	void copy(const u8 *src, size_t n)
	{
		if ((size_t)(end - p) < n) {
			overrun = true;
			p = end;
			return;
		}
		memcpy(p, src, n);
		p += n;
	}
	// A count beyond an instruction's own field: a zero byte per 255, then the rest (1..255).
	void put_extension(size_t n)
	{
		while (n > 255 && !overrun) {
			n -= 255;
			put(0);
		}
		put((u8)n);
	}
};

inline u32 hash_of(u32 v, unsigned int bits) { return (v * 0x1e35a7bdU) >> (32 - bits); }

// How far the bytes at cand and ip agree, given that their first four do; eight at a time
// while both words lie inside the input.
size_t match_length(const u8 *src, size_t cand, size_t ip, size_t src_len)
{
	size_t len = 4;
	while (ip + len + 8 <= src_len) {
		u64 diff = get_unaligned_le64(src + cand + len) ^ get_unaligned_le64(src + ip + len);
		if (diff)
			return len + (size_t)(__builtin_ctzll(diff) >> 3);
		len += 8;
	}
	while (ip + len < src_len && src[cand + len] == src[ip + len])
		len++;
	return len;
}

// Literals ahead of a match, or at the end. Up to three after a match ride in the low bits
// of the match's second-last byte; a stream may open with up to 238 in one byte.
__always_inline void put_literals(lzo_out &out, const u8 *lit, size_t t, bool first)
{
	// Past the limit nothing more is written: the low bits below may not be there.
	if (!t || out.overrun)
		return;
	if (first && t <= 238) {
		out.put((u8)(17 + t));
	} else if (t <= 3) {
		out.p[-2] |= (u8)t;
	} else if (t <= 18) {
		out.put((u8)(t - 3));
	} else {
		out.put(0);
		out.put_extension(t - 18);
	}
	out.copy(lit, t);
}

__always_inline void put_match(lzo_out &out, size_t dist, size_t len)
{
	if (out.overrun)
		return;
	if (len <= m2_max_len && dist <= m2_max_offset) {
		size_t d = dist - 1;
		out.put((u8)(((len - 1) << 5) | ((d & 7) << 2)));
		out.put((u8)(d >> 3));
		return;
	}
	size_t d;
	if (dist <= m3_max_offset) {
		d = dist - 1;
		if (len <= 33) {
			out.put((u8)(m3_marker | (len - 2)));
		} else {
			out.put((u8)m3_marker);
			out.put_extension(len - 33);
		}
	} else {
		d = dist - 16384;
		u8 high = (u8)((d >> 11) & 8);
		if (len <= 9) {
			out.put((u8)(m4_marker | high | (len - 2)));
		} else {
			out.put((u8)(m4_marker | high));
			out.put_extension(len - 9);
		}
	}
	out.put((u8)((d << 2) & 0xff));
	out.put((u8)((d >> 6) & 0xff));
}

// The search proper, over a table of positions of the entry type: 16-bit entries for inputs
// they can index, so that a page clears half the table.
template <typename Entry>
lzo_out encode(lzo_out out, const u8 *src, size_t src_len, Entry *table, unsigned int bits)
{
	size_t ip = 0, lit = 0;

	memset(table, 0, sizeof(Entry) << bits);
	while (ip + 4 <= src_len && !out.overrun) {
		if (!src[ip]) {
			size_t run = 1;
			while (ip + run < src_len && !src[ip + run])
				run++;
			if (run >= min_zero_run) {
				put_literals(out, src + lit, ip + 1 - lit, out.p == out.start);
				put_match(out, 1, run - 1);
				ip += run;
				lit = ip;
				continue;
			}
		}
		u32 v = get_unaligned_le32(src + ip);
		u32 h = hash_of(v, bits);
		size_t cand = table[h];
		table[h] = (Entry)ip;
		if (cand < ip && ip - cand <= m4_max_offset && get_unaligned_le32(src + cand) == v) {
			size_t len = match_length(src, cand, ip, src_len);
			put_literals(out, src + lit, ip - lit, out.p == out.start);
			put_match(out, ip - cand, len);
			ip += len;
			lit = ip;
			continue;
		}
		// The longer the search finds nothing, the faster it strides over the literals.
		ip += 1 + ((ip - lit) >> 5);
	}
	put_literals(out, src + lit, src_len - lit, out.p == out.start);
	return out;
}

} // namespace

int lzorle1x_1_compress(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem)
{
	lzo_out out = {dst, dst + *dst_len, dst, false};
	unsigned int bits = src_len < 16384 ? 12 : max_hash_bits;

	if (src_len <= 0xffff)
		out = encode(out, src, src_len, (u16 *)wrkmem, bits);
	else
		out = encode(out, src, src_len, (u32 *)wrkmem, bits);
	// The end: a far match of distance 16384 and length 3 that the decoder knows as the end.
	out.put(m4_marker | 1);
	out.put(0);
	out.put(0);
	if (out.overrun)
		return LZO_E_OUTPUT_OVERRUN;
	*dst_len = (size_t)(out.p - out.start);
	return LZO_E_OK;
}
