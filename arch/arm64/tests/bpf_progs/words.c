/* Compiled by clang for the BPF target at build time: 32-bit arithmetic, byte swaps,
 * signed comparisons and a table on the stack. */
typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

u64 prog(u64 *ctx)
{
	volatile u32 table[16];
	u8 *bytes = (u8 *)ctx;
	for (int i = 0; i < 16; i++)
		table[i] = __builtin_bswap32((u32)ctx[i & 7] + (u32)i * 0x9e3779b9u);
	u32 h = 0;
	for (int i = 0; i < 64; i++) {
		u32 v = table[bytes[i] & 15];
		if ((int)v < 0)
			h ^= v >> (bytes[i] & 31);
		else
			h = h * 16777619u + (u16)__builtin_bswap16((u16)v);
	}
	long s = (long)ctx[6];
	if (s < -1000)
		h += 7;
	else if (s > 1000)
		h -= 3;
	ctx[7] = h;
	return h % 65521u;
}
