// The name hash of path components. It works on 8-byte little-endian words with a 64-bit
// state; the last, partial word is masked to the name's own bytes. Those bytes are gathered
// one at a time, never by loading a whole word past the end of the name: a name may end at
// the last byte of its object, and a word load beyond it would read (or fault on) memory
// that belongs to someone else. The values are the same as a masked word load would give.
#include <ombri/dcache.h>
#include <ombri/string.h>

namespace {

constexpr u64 GOLDEN_64 = 0x61C8864680B583EBULL;

inline u64 rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }

struct name_state {
	u64 x, y;
	explicit name_state(const void *salt) : x(0), y((u64)(unsigned long)salt) {}
	void mix(u64 a)
	{
		x ^= a;
		y ^= x;
		x = rol64(x, 12) + y;
		y = rol64(y, 45) * 9;
	}
	u32 fold() const { return (u32)((((x * GOLDEN_64) ^ y) * GOLDEN_64) >> 32); }
};

// Little-endian word of n (< 8) bytes, the rest zero.
inline u64 partial_word(const unsigned char *p, unsigned n)
{
	u64 w = 0;
	for (unsigned i = 0; i < n; i++)
		w |= (u64)p[i] << (8 * i);
	return w;
}

inline u64 whole_word(const unsigned char *p)
{
	u64 w;
	memcpy(&w, p, sizeof(w));
	return w; // both builds are little-endian
}

} // namespace

u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
	name_state st(salt);
	const unsigned char *p = (const unsigned char *)name;
	while (len >= 8) {
		st.mix(whole_word(p));
		p += 8;
		len -= 8;
	}
	if (len)
		st.x ^= partial_word(p, len);
	return st.fold();
}

// Length of the run of bytes before the first stop byte (NUL, and '/' when asked).
static unsigned int component_len(const char *name, bool stop_at_slash)
{
	unsigned int n = 0;
	while (name[n] && !(stop_at_slash && name[n] == '/'))
		n++;
	return n;
}

u64 hashlen_string(const void *salt, const char *name)
{
	unsigned int len = component_len(name, false);
	return hashlen_create(full_name_hash(salt, name, len), len);
}

u64 hash_name(const void *salt, const char *name)
{
	unsigned int len = component_len(name, true);
	return hashlen_create(full_name_hash(salt, name, len), len);
}
