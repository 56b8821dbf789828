// Strings and zero checks in user memory, read in 64-bit words through the architecture's
// user copies, with the range checked before each read.
#include <ombri/uaccess.h>
#include <ombri/kernel.h>

namespace {

constexpr u64 ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;

// The carry-free zero-byte test: a bit set in the high bit of each zero byte (bytes above
// the first zero may be marked falsely, so only the lowest mark counts).
u64 zero_bytes(u64 w) { return (w - ONES) & ~w & HIGHS; }
unsigned first_zero_byte(u64 marks) { return (unsigned)__builtin_ctzll(marks) / 8; }

// A word (8 bytes) or a byte at an untagged user address; false on a range or read fault.
bool read_word(unsigned long addr, u64 *w) { return user_range_ok(addr, 8) && !raw_copy_from_user(w, (const void *)addr, 8); }
bool read_byte(unsigned long addr, u8 *b) { return user_range_ok(addr, 1) && !raw_copy_from_user(b, (const void *)addr, 1); }

// The low n bytes of a little-endian word.
u64 low_bytes(unsigned n) { return n >= 8 ? ~0ULL : (1ULL << (8 * n)) - 1; }

} // namespace

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count < 1)
		return 0;
	unsigned long max_addr = user_addr_max(), src_addr = user_untag((unsigned long)src);
	if (src_addr >= max_addr)
		return -EFAULT;
	unsigned long max = min((unsigned long)count, max_addr - src_addr);
	if (!user_range_ok(src_addr, max))
		return -EFAULT;
	unsigned long pos = 0;
	// Whole words while they fit; a word that faults leaves the rest to the byte loop, so a
	// string ending just before an unmapped page is still copied.
	while (max - pos >= 8) {
		u64 w;
		if (!read_word(src_addr + pos, &w))
			break;
		memcpy(dst + pos, &w, 8);
		if (u64 marks = zero_bytes(w))
			return (long)(pos + first_zero_byte(marks));
		pos += 8;
	}
	while (pos < max) {
		u8 c;
		if (!read_byte(src_addr + pos, &c))
			return -EFAULT;
		dst[pos] = (char)c;
		if (!c)
			return (long)pos;
		pos++;
	}
	// The address limit, not the count, cut the string short.
	return pos >= (unsigned long)count ? count : -EFAULT;
}

long strnlen_user(const char __user *src, long count)
{
	if (count < 1)
		return 0;
	unsigned long max_addr = user_addr_max(), src_addr = user_untag((unsigned long)src);
	if (src_addr >= max_addr)
		return 0;
	unsigned long max = min((unsigned long)count, max_addr - src_addr);
	if (!user_range_ok(src_addr, max))
		return 0;
	unsigned long align = src_addr & 7, addr = src_addr - align, scanned = 0;
	// The bytes before the string in its first word must never count as its end.
	u64 before = low_bytes((unsigned)align);
	for (;;) {
		u64 w;
		if (!read_word(addr + scanned, &w))
			return 0;
		if (!scanned)
			w |= before;
		// The word is tested before the bound: a NUL in the last word read counts even
		// past count, and the result then exceeds count.
		if (u64 marks = zero_bytes(w))
			return (long)(scanned + first_zero_byte(marks) - align + 1);
		scanned += 8;
		if (scanned >= max + align)
			break;
	}
	return max == (unsigned long)count ? count + 1 : 0;
}

int check_zeroed_user(const void __user *from, size_t size)
{
	if (!size)
		return 1;
	unsigned long addr = user_untag((unsigned long)from);
	unsigned align = (unsigned)(addr & 7);
	addr -= align;
	size += align;
	if (!user_range_ok(addr, size))
		return -EFAULT;
	u64 val;
	if (raw_copy_from_user(&val, (const void *)addr, 8))
		return -EFAULT;
	// Aligned words: mask off the bytes before the range and after its end.
	val &= ~low_bytes(align);
	while (size > 8) {
		if (val)
			return 0;
		addr += 8;
		size -= 8;
		if (raw_copy_from_user(&val, (const void *)addr, 8))
			return -EFAULT;
	}
	val &= low_bytes((unsigned)size);
	return val == 0;
}

int copy_struct_from_user(void *dst, size_t ksize, const void __user *src, size_t usize)
{
	size_t size = min(ksize, usize);
	if (usize < ksize) {
		memset((char *)dst + size, 0, ksize - size);
	} else if (usize > ksize) {
		int ret = check_zeroed_user((const char *)src + ksize, usize - ksize);
		if (ret <= 0)
			return ret ?: -E2BIG;
	}
	if (copy_from_user(dst, src, size))
		return -EFAULT;
	return 0;
}
