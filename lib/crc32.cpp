// Table-driven CRC-32 and CRC-32C (slice-by-8) and the zero-extension shift used to combine
// CRCs of adjacent blocks. The tables are computed by the compiler from the polynomials, so
// they sit in read-only data and cannot drift from the polynomial they claim.
#include <ombri/crc32.h>
#include <ombri/byteorder.h>

namespace {

constexpr crc32_tables make_le_slices(u32 poly)
{
	crc32_tables s{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int b = 0; b < 8; b++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		s.t[0][i] = crc;
	}
	// Table k: the CRC of the byte followed by k zero bytes.
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xff];
	return s;
}

constexpr u32 bswap32_const(u32 v)
{
	return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Non-reflected tables are stored byte-swapped so that the main loop can use the same
// little-endian word loads as the reflected form.
constexpr crc32_tables make_be_slices(u32 poly)
{
	crc32_tables s{};
	u32 plain[8][256] = {};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 24;
		for (int b = 0; b < 8; b++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
		plain[0][i] = crc;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			plain[k][i] = (plain[k - 1][i] << 8) ^ plain[0][plain[k - 1][i] >> 24];
	for (int k = 0; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = bswap32_const(plain[k][i]);
	return s;
}
} // namespace

extern "C" {
extern constexpr crc32_tables crc32_le_tables = make_le_slices(CRC32_POLY_LE);
extern constexpr crc32_tables crc32c_le_tables = make_le_slices(CRC32C_POLY_LE);
extern constexpr crc32_tables crc32_be_tables = make_be_slices(CRC32_POLY_BE);
}

static_assert(crc32_le_tables.t[0][1] == 0x77073096);
static_assert(crc32c_le_tables.t[0][1] == 0xf26b8303);
static_assert(crc32_be_tables.t[0][1] == bswap32_const(0x04c11db7));

namespace {

inline u32 load_le32(const unsigned char *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// The reflected and the byte-swapped non-reflected forms share this loop: in both the CRC
// register is kept in the order of the data bytes, so the XOR with the next little-endian
// word and the byte lookups are the same.
inline u32 slice_by_8(u32 crc, const unsigned char *p, size_t len, const u32 (*t)[256])
{
	auto byte_step = [t](u32 c, unsigned char b) {
		return t[0][(c ^ b) & 0xff] ^ (c >> 8);
	};
	while (len && ((unsigned long)p & 3)) {
		crc = byte_step(crc, *p++);
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = load_le32(p) ^ crc;
		u32 w = load_le32(p + 4);
		crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
		      t[3][w & 0xff] ^ t[2][(w >> 8) & 0xff] ^ t[1][(w >> 16) & 0xff] ^ t[0][w >> 24];
	}
	while (len--)
		crc = byte_step(crc, *p++);
	return crc;
}

// (a * b) mod P, both in the reflected representation (bit 31 is the x^0 coefficient).
u32 gf2_multiply(u32 a, u32 b, u32 poly)
{
	u32 product = 0;
	for (int i = 0; i < 32; i++) {
		product ^= (b & 0x80000000u) ? a : 0;
		b <<= 1;
		a = (a >> 1) ^ ((a & 1) ? poly : 0);
	}
	return product;
}

u32 crc32_shift_zeros(u32 crc, size_t len, u32 poly, u32 power)
{
	for (size_t i = 0; i < 8 * (len % 4); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	for (size_t n = len / 4; n; n >>= 1) {
		if (n & 1)
			crc = gf2_multiply(crc, power, poly);
		power = gf2_multiply(power, power, poly);
	}
	return crc;
}

// x^32 mod P: what four zero bytes multiply the register by.
constexpr u32 x32_mod(u32 poly)
{
	u32 x = 0x80000000u; // x^0 in the reflected representation
	for (int i = 0; i < 32; i++)
		x = (x >> 1) ^ ((x & 1) ? poly : 0);
	return x;
}
} // namespace

u32 crc32_le_portable(u32 crc, unsigned char const *p, size_t len)
{
	return slice_by_8(crc, p, len, crc32_le_tables.t);
}

u32 crc32c_le_portable(u32 crc, unsigned char const *p, size_t len)
{
	return slice_by_8(crc, p, len, crc32c_le_tables.t);
}

u32 crc32_be(u32 crc, unsigned char const *p, size_t len)
{
	return swab32(slice_by_8(swab32(crc), p, len, crc32_be_tables.t));
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_shift_zeros(crc, len, CRC32_POLY_LE, x32_mod(CRC32_POLY_LE));
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_shift_zeros(crc, len, CRC32C_POLY_LE, x32_mod(CRC32C_POLY_LE));
}
