// %p and its extensions: the objects a kernel message names (symbols, resources, addresses,
// UUIDs, buffers, bitmaps, flag words, times, nested formats) and the keyed hash that
// stands in for a plain kernel address.
#include <ombri/blk_types.h>
#include <ombri/genhd.h>
#include <ombri/sprintf.h>
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/cpu.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/hardirq.h>
#include <ombri/hash.h>
#include <ombri/init.h>
#include <ombri/ioport.h>
#include <ombri/jump_label.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/random.h>
#include <ombri/siphash.h>
#include <ombri/string.h>
#include <ombri/string_helpers.h>
#include <ombri/trace_print_flags.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/rtc.h>

#include "vsprintf_internal.h"

using namespace vsprintf_detail;

// Renders what the pointer directives refer to. fmt_pointer gets the text after 'p' and picks a
// handler by its first letter. Handlers that read the object pass it through check_pointer first,
// and many build their text in a local buffer and send it through string_nocheck, so that width
// and precision apply to the whole. Without a known letter, ptr_to_id prints a hash made with
// ptr_hash_key, which is filled either by initialize_ptr_random or by work queued from its
// notifier; ptr_key_not_ready tells readers whether the key may be used yet.
int kptr_restrict;
// Set by the early parameter handler below; ptr_to_id then uses a hash that needs no random key,
// so the choice has an effect before the key is ready.
bool debug_boot_weak_hash;

namespace {

constexpr char hex_asc[] = "0123456789abcdef";

// Stores two characters without a bound or a NUL, so the caller's buffer must have room: 0x3f
// gives '3', 'f'.
__always_inline char *hex_byte_pack(char *p, u8 byte)
{
	*p++ = hex_asc[byte >> 4];
	*p++ = hex_asc[byte & 0x0f];
	return p;
}

__always_inline char *hex_byte_pack_upper(char *p, u8 byte)
{
	*p++ = hex_asc_upper_digits[byte >> 4];
	*p++ = hex_asc_upper_digits[byte & 0x0f];
	return p;
}

// The swap is unconditional, which is right only on a little-endian machine: port 80 arrives as
// bytes 00 50, loads as 0x5000 and becomes 0x0050.
constexpr u16 be16_value(__be16 v) { return __builtin_bswap16(v); }
constexpr u32 be32_value(__be32 v) { return __builtin_bswap32(v); }

constexpr fmt_spec default_dec_spec = make_spec(10, -1, -1, 0);
constexpr fmt_spec default_flag_spec = make_spec(16, -1, -1, SPECIAL | SMALL);

/* -------- symbols -------- */

char *symbol_string(char *buf, char *end, void *ptr, fmt_spec spec, const char *fmt)
{
	// The symbol text is built here and then copied, so that the directive's width and precision
	// apply to it as a whole. The address itself is passed on as a number.
	char sym[KSYM_SYMBOL_LEN];
	unsigned long value = (unsigned long)ptr;

	if (*fmt == 'B')
		symbol_to_text(sym, value, -1, 1);
	else if (*fmt == 's' || *fmt == 'f')
		symbol_to_text(sym, value, 0, 0);
	else
		symbol_to_text(sym, value, 0, 1);
	return string_nocheck(buf, end, sym, spec);
}

/* -------- block devices -------- */

// A disk or partition by its name ("sda", "sda1"), as the block layer names it.
char *bdev_name(char *buf, char *end, struct block_device *bdev, fmt_spec spec)
{
	char name[BDEVNAME_SIZE];

	if (check_pointer(&buf, end, bdev, spec))
		return buf;
	if (!bdev->bd_disk)
		return error_string(buf, end, "(nodisk)", spec);
	return string_nocheck(buf, end, bdevname(bdev, name), spec);
}

/* -------- resources -------- */

char *resource_string(char *buf, char *end, struct resource *res, fmt_spec spec, const char *fmt)
{
	// The widths include the "0x": port 0x60 prints as "0x0060" and a memory address gets at least
	// 8 digits. Bus numbers have at least two digits and no prefix.
	constexpr fmt_spec io_spec = make_spec(16, 6, -1, SPECIAL | SMALL | ZEROPAD);
	constexpr fmt_spec mem_spec = make_spec(16, 10, -1, SPECIAL | SMALL | ZEROPAD);
	constexpr fmt_spec bus_spec = make_spec(16, 2, -1, SMALL | ZEROPAD);
	constexpr fmt_spec str_spec = make_spec(10, -1, 10, LEFT);

	// Longest decoded text: "[mem 0x" 16 digits "-0x" 16 digits " 64bit pref window disabled]".
	char sym[75];
	// pend bounds the helpers, but the brackets, the dash and the NUL are stored directly, so sym
	// has to be large enough for the longest text.
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	fmt_spec specp;

	if (check_pointer(&buf, end, res, spec))
		return buf;

	*p++ = '[';
	if (res->flags & IORESOURCE_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = default_dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = default_dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = mem_spec;
		// An unknown type prints its raw flags even for 'R', because they are the only clue to
		// what it is.
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = fmt_number(p, pend, resource_size(res), specp);
	} else {
		p = fmt_number(p, pend, res->start, specp);
		// A range of one address is printed once: start 5 and end 5 give "5", not "5-5".
		if (res->start != res->end) {
			*p++ = '-';
			p = fmt_number(p, pend, res->end, specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = fmt_number(p, pend, res->flags, default_flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string_nocheck(buf, end, sym, spec);
}

/* -------- MAC and IP addresses -------- */

char *mac_address_string(char *buf, char *end, u8 *addr, fmt_spec spec, const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	// For the bytes 00 11 22 33 44 55, "M" gives 00:11:22:33:44:55, "MF" uses dashes, "MR" gives
	// 55:44:33:22:11:00 and "m" gives 001122334455.
	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		[[fallthrough]];
	default:
		separator = ':';
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, spec);
}

char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index, step;

	// The third character of fmt is read here, so the string must have one: "I4" supplies its NUL,
	// which selects network order.
	switch (fmt[2]) {
	case 'h':
	case 'l':
		// Host order of this little-endian machine: the bytes in reverse.
		index = 3;
		step = -1;
		break;
	default:
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4] __aligned(2);
		int digits = (int)(num_to_str(temp, sizeof(temp), addr[index], 0));
		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		for (int d = 0; d < digits; d++)
			*p++ = temp[d];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

// True for ::ffff:a.b.c.d. The constant is swapped rather than the data, since the words are kept
// in network order.
bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == __builtin_bswap32(0x0000ffff);
}

// ORing in the 0x02000000 bit lets both 0000:5efe and 0200:5efe match.
bool ipv6_addr_is_isatap(const struct in6_addr *a)
{
	return (a->s6_addr32[2] | __builtin_bswap32(0x02000000)) == __builtin_bswap32(0x02005efe);
}

// Writes the short form, such as 2001:db8::1 for 2001:db8:0:0:0:0:0:1, and ends mapped and ISATAP
// addresses in dotted decimal, as in ::ffff:192.0.2.1. Returns the position of the NUL.
char *ip6_compressed_string(char *p, const char *addr)
{
	struct in6_addr in6;
	u8 zerolength[8] = {};
	int longest = 1;
	int colonpos = -1;
	bool needcolon = false;

	memcpy(&in6, addr, sizeof(in6));
	bool use_ipv4 = ipv6_addr_v4mapped(&in6) || ipv6_addr_is_isatap(&in6);
	int range = use_ipv4 ? 6 : 8;

	// The longest run of zero groups, the first of equally long ones; one group is no run.
	for (int i = 0; i < range; i++) {
		for (int j = i; j < range && in6.s6_addr16[j] == 0; j++)
			zerolength[i]++;
	}
	for (int i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}
	if (longest == 1)
		colonpos = -1;

	for (int i = 0; i < range; i++) {
		// The run becomes "::". i moves to its last group, and needcolon stays false so that the
		// next group follows without another colon.
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		u16 word = be16_value(in6.s6_addr16[i]);
		u8 hi = word >> 8, lo = word & 0xff;
		// Leading zeros of the group are dropped: 0x0db8 gives 'd' and then "b8", and 0 gives "0".
		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc[hi & 0x0f];
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc[lo & 0x0f];
		}
		needcolon = true;
	}
	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, &in6.s6_addr[12], "I4");
	}
	*p = '\0';
	return p;
}

// Prints all eight groups in full, with colons for 'I' and without for 'i'. Returns the position
// of the NUL.
char *ip6_string(char *p, const char *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, (u8)*addr++);
		p = hex_byte_pack(p, (u8)*addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, (const char *)addr);
	else
		ip6_string(ip6_addr, (const char *)addr, fmt);
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip6_addr_string_sa(char *buf, char *end, const struct sockaddr_in6 *sa, fmt_spec spec,
			 const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890")];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
	const u8 *addr = sa->sin6_addr.s6_addr;
	char fmt6[2] = { fmt[0], '6' };

	fmt++;
	// The two increments step over 'I' or 'i' and 'S', so the first option letter tested is
	// fmt[2]. The order of the letters does not matter: port, flow information and scope are
	// printed in that order.
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p': have_p = true; break;
		case 'f': have_f = true; break;
		case 's': have_s = true; break;
		case 'c': have_c = true; break;
		}
	}

	// Brackets keep the colon of the port apart from those of the address, as in [2001:db8::1]:80.
	if (have_p || have_s || have_f)
		*p++ = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(p, (const char *)addr);
	else
		p = ip6_string(p, (const char *)addr, fmt6);
	if (have_p || have_s || have_f)
		*p++ = ']';
	if (have_p) {
		*p++ = ':';
		p = fmt_number(p, pend, be16_value(sa->sin6_port), default_dec_spec);
	}
	if (have_f) {
		*p++ = '/';
		p = fmt_number(p, pend, be32_value(sa->sin6_flowinfo), default_dec_spec);
	}
	if (have_s) {
		*p++ = '%';
		p = fmt_number(p, pend, sa->sin6_scope_id, default_dec_spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const struct sockaddr_in *sa, fmt_spec spec,
			 const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char *p = ip4_addr, *pend = ip4_addr + sizeof(ip4_addr);
	const u8 *addr = (const u8 *)&sa->sin_addr.s_addr;
	// ip4_string looks for the byte-order letter at index 2, where the directive may have another
	// option letter; so a fresh format is built and the last of h, l, n and b is put there.
	char fmt4[3] = { fmt[0], '4', 0 };

	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}

	p = ip4_string(ip4_addr, addr, fmt4);
	if (have_p) {
		*p++ = ':';
		p = fmt_number(p, pend, be16_value(sa->sin_port), default_dec_spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, fmt_spec spec, const char *fmt)
{
	const char *err_fmt_msg;

	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S': {
		const struct sockaddr *sa = (const struct sockaddr *)ptr;
		// For 'S' the family stored in the object decides between the two layouts; other families
		// print "(einval)".
		switch (sa->sa_family) {
		case AF_INET:
			return ip4_addr_string_sa(buf, end, (const struct sockaddr_in *)ptr, spec, fmt);
		case AF_INET6:
			return ip6_addr_string_sa(buf, end, (const struct sockaddr_in6 *)ptr, spec, fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	}
	err_fmt_msg = fmt[0] == 'i' ? "(%pi?)" : "(%pI?)";
	return error_string(buf, end, err_fmt_msg, spec);
}

/* -------- escaped buffers, UUIDs, hex bytes -------- */

char *escaped_string(char *buf, char *end, u8 *addr, fmt_spec spec, const char *fmt)
{
	bool found = true;
	int count = 1;
	unsigned int flags = 0;
	int len;

	// The field width is the number of bytes to print here, not a column width, so an explicit
	// zero prints nothing, whatever the pointer.
	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	// Letters are collected from the one after 'E' up to the first that is not an option; the NUL
	// also ends the scan.
	do {
		switch (fmt[count++]) {
		case 'a': flags |= ESCAPE_ANY; break;
		case 'c': flags |= ESCAPE_SPECIAL; break;
		case 'h': flags |= ESCAPE_HEX; break;
		case 'n': flags |= ESCAPE_NULL; break;
		case 'o': flags |= ESCAPE_OCTAL; break;
		case 'p': flags |= ESCAPE_NP; break;
		case 's': flags |= ESCAPE_SPACE; break;
		default: found = false; break;
		}
	} while (found);
	if (!flags)
		flags = ESCAPE_ANY_NP;

	len = spec.field_width < 0 ? 1 : spec.field_width;
	// Bounded by the space left; the length counts what would have been written.
	buf += string_escape_mem((const char *)addr, (size_t)len, buf, buf < end ? (size_t)(end - buf) : 0,
				 flags, NULL);
	return buf;
}

char *uuid_string(char *buf, char *end, const u8 *addr, fmt_spec spec, const char *fmt)
{
	char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
	char *p = uuid;
	// Both tables give the order in which bytes are printed. For bytes 00 to 0f, le yields
	// 03020100-0504-0706-0809-0a0b0c0d0e0f: the first three fields are stored low byte first.
	static constexpr u8 be[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	static constexpr u8 le[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	const u8 *index = be;
	bool uc = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (*(++fmt)) {
	case 'L':
		uc = true;
		[[fallthrough]];
	case 'l':
		index = le;
		break;
	case 'B':
		uc = true;
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = 0;
	return string_nocheck(buf, end, uuid, spec);
}

char *hex_string(char *buf, char *end, u8 *addr, fmt_spec spec, const char *fmt)
{
	int len;
	char separator;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C': separator = ':'; break;
	case 'D': separator = '-'; break;
	case 'N': separator = 0; break;
	default: separator = ' '; break;
	}

	// The width is the count of bytes: 3 with "hC" prints text like "aa:bb:cc". At most 64 bytes
	// are printed, and one when no width is given.
	len = spec.field_width > 0 ? min_t(int, spec.field_width, 64) : 1;
	for (int i = 0; i < len; ++i) {
		put_char(buf, end, hex_asc[addr[i] >> 4]);
		put_char(buf, end, hex_asc[addr[i] & 0x0f]);
		if (separator && i != len - 1)
			put_char(buf, end, separator);
	}
	return buf;
}

/* -------- bitmaps -------- */

char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, fmt_spec spec, const char *fmt)
{
	const int CHUNKSZ = 32;
	// The field width carries the number of bits; without one there are no chunks and nothing is
	// printed.
	int nr_bits = max_t(int, spec.field_width, 0);
	int chunksz;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	// The top chunk has only the digits its bits need; every lower one is 8 digits.
	chunksz = nr_bits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;

	// For 40 bits chunksz is 8 and i starts at 32, so all bits set print as "ff,ffffffff".
	int i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ;
	for (; i >= 0; i -= CHUNKSZ) {
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		int word = i / BITS_PER_LONG;
		int bit = i % BITS_PER_LONG;
		u32 val = (u32)(bitmap[word] >> bit) & chunkmask;

		if (!first)
			put_char(buf, end, ',');
		first = false;

		fmt_spec chunk_spec = make_spec(16, DIV_ROUND_UP(chunksz, 4), -1, SMALL | ZEROPAD);
		buf = fmt_number(buf, end, val, chunk_spec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, fmt_spec spec,
			 const char *fmt)
{
	int nr_bits = max_t(int, spec.field_width, 0);
	bool first = true;
	unsigned long rbot, rtop;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	// Each pass takes one run of set bits: rbot is its first bit and rtop its last. Bits 0 to 3
	// and 7 print as "0-3,7".
	for (rbot = find_first_bit(bitmap, (unsigned long)nr_bits); rbot < (unsigned long)nr_bits;
	     rbot = find_next_bit(bitmap, (unsigned long)nr_bits, rtop + 1)) {
		unsigned long zero = find_next_zero_bit(bitmap, (unsigned long)nr_bits, rbot + 1);
		rtop = zero - 1;
		if (!first)
			put_char(buf, end, ',');
		first = false;
		buf = fmt_number(buf, end, rbot, default_dec_spec);
		if (rtop != rbot) {
			put_char(buf, end, '-');
			buf = fmt_number(buf, end, rtop, default_dec_spec);
		}
	}
	return buf;
}

/* -------- flag words, addresses, times -------- */

char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names)
{
	// A name is printed only when all bits of its mask are set, and those bits are then removed.
	// The order of the table therefore matters: a wide mask must come before the masks it
	// contains. With masks 1 and 2 named A and B, 0xb prints "A|B|0x8".
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;
		if ((flags & mask) != mask)
			continue;
		buf = string_nocheck(buf, end, names->name, default_dec_spec);
		flags &= ~mask;
		// Bits left over will produce another name or the final number, so the separator is due
		// now.
		if (flags)
			put_char(buf, end, '|');
	}
	if (flags)
		buf = fmt_number(buf, end, flags, default_flag_spec);
	return buf;
}

char *flags_string(char *buf, char *end, void *flags_ptr, fmt_spec spec, const char *fmt)
{
	unsigned long flags;
	const struct trace_print_flags *names;

	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		// Only the low 22 bits are flags: the zone and node fields sit above them.
		flags = *(unsigned long *)flags_ptr & ((1UL << 22) - 1);
		names = pageflag_names;
		break;
	case 'v':
		flags = *(unsigned long *)flags_ptr;
		names = vmaflag_names;
		break;
	case 'g':
		flags = (unsigned long)*(gfp_t *)flags_ptr;
		names = gfpflag_names;
		break;
	default:
		return error_string(buf, end, "(%pG?)", spec);
	}
	return format_flags(buf, end, flags, names);
}

char *netdev_bits(char *buf, char *end, const void *addr, fmt_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pN?)", spec);
	unsigned long long num = *(const u64 *)addr;
	return fmt_number(buf, end, num, make_spec(16, 2 + 2 * (int)sizeof(u64), -1, SPECIAL | SMALL | ZEROPAD));
}

char *address_val(char *buf, char *end, const void *addr, fmt_spec spec, const char *fmt)
{
	unsigned long long num;

	if (check_pointer(&buf, end, addr, spec))
		return buf;
	// The address is passed by reference, so the letter must match the type of the variable.
	// 0x1000 prints as 0x0000000000001000.
	if (fmt[1] == 'd')
		num = *(const dma_addr_t *)addr;
	else
		num = *(const phys_addr_t *)addr;
	static_assert(sizeof(phys_addr_t) == 8 && sizeof(dma_addr_t) == 8, "addresses print 16 digits");
	return fmt_number(buf, end, num, make_spec(16, 18, -1, SPECIAL | SMALL | ZEROPAD));
}

char *rtc_str(char *buf, char *end, const struct rtc_time *tm, fmt_spec spec, const char *fmt)
{
	bool have_t = true, have_d = true;
	bool raw = false;
	int count = 2;
	char text[sizeof("-2147481748-2147483648-2147483647T2147483647:2147483647:2147483647")];
	char *p = text, *pend = text + sizeof(text);

	if (check_pointer(&buf, end, tm, spec))
		return buf;

	// The scan starts behind "tR". There 'd' keeps the date, 't' the time, and neither keeps both;
	// a following 'r' asks for raw fields.
	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	}
	raw = fmt[count] == 'r';

	if (have_d) {
		// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01, or raw as
		// 0124-00.
		int year = tm->tm_year + (raw ? 0 : 1900);
		int mon = tm->tm_mon + (raw ? 0 : 1);
		p = fmt_number(p, pend, (unsigned long long)(long long)year, make_spec(10, 4, -1, ZEROPAD | SIGN));
		*p++ = '-';
		p = fmt_number(p, pend, (unsigned long long)(long long)mon, make_spec(10, 2, -1, ZEROPAD | SIGN));
		*p++ = '-';
		p = fmt_number(p, pend, (unsigned long long)(long long)tm->tm_mday, make_spec(10, 2, -1, ZEROPAD | SIGN));
	}
	if (have_d && have_t)
		*p++ = 'T';
	if (have_t) {
		p = fmt_number(p, pend, (unsigned long long)(long long)tm->tm_hour, make_spec(10, 2, -1, ZEROPAD | SIGN));
		*p++ = ':';
		p = fmt_number(p, pend, (unsigned long long)(long long)tm->tm_min, make_spec(10, 2, -1, ZEROPAD | SIGN));
		*p++ = ':';
		p = fmt_number(p, pend, (unsigned long long)(long long)tm->tm_sec, make_spec(10, 2, -1, ZEROPAD | SIGN));
	}
	*p = '\0';
	return string_nocheck(buf, end, text, spec);
}

char *time_and_date(char *buf, char *end, void *ptr, fmt_spec spec, const char *fmt)
{
	if (fmt[1] == 'R')
		return rtc_str(buf, end, (const struct rtc_time *)ptr, spec, fmt);
	return error_string(buf, end, "(%pt?)", spec);
}

char *va_format_string(char *buf, char *end, struct va_format *va_fmt, fmt_spec spec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;
	// The nested arguments are read from a copy, so va_fmt can be formatted again.
	va_copy(va, *va_fmt->va);
	// With no room left the size is 0 and the call only measures; buf still advances by the full
	// length.
	buf += vsnprintf(buf, end > buf ? (size_t)(end - buf) : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

/* -------- raw, restricted and hashed addresses -------- */

char *pointer_string(char *buf, char *end, const void *ptr, fmt_spec spec)
{
	spec.base = 16;
	spec.flags |= SMALL;
	// Without a width the address takes 16 zero-padded digits; a given width is padded with blanks
	// unless '0' was asked for.
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= ZEROPAD;
	}
	return fmt_number(buf, end, (unsigned long)ptr, spec);
}

siphash_key_t ptr_hash_key;
DEFINE_STATIC_KEY_TRUE(ptr_key_not_ready);

void enable_ptr_key(void)
{
	get_random_bytes(&ptr_hash_key, sizeof(ptr_hash_key));
	// The key is complete before the switch: a reader that sees it off hashes with it.
	cpus_read_lock();
	static_branch_disable(&ptr_key_not_ready);
	cpus_read_unlock();
}

void enable_ptr_key_workfn(struct work_struct *work)
{
	(void)work;
	enable_ptr_key();
}

DECLARE_WORK(enable_ptr_key_work, enable_ptr_key_workfn);

int fill_random_ptr_key(struct notifier_block *nb, unsigned long action, void *data)
{
	(void)nb;
	(void)action;
	(void)data;
	// The notifier may run where filling the key cannot: defer it.
	queue_work(system_unbound_wq, &enable_ptr_key_work);
	return NOTIFY_DONE;
}

struct notifier_block random_ready = { fill_random_ptr_key, NULL, 0 };

// Prints plain %p. The same address gives the same hash as long as the key stays, so lines of a
// log can still be matched with one another.
char *ptr_to_id(char *buf, char *end, const void *ptr, fmt_spec spec)
{
	const char *str = sizeof(ptr) == 8 ? "(____ptrval____)" : "(ptrval)";
	unsigned long hashval;

	// Null and error values carry no address worth hiding, and help debugging.
	if (IS_ERR_OR_NULL(ptr))
		return pointer_string(buf, end, ptr, spec);

	if (unlikely(debug_boot_weak_hash)) {
		hashval = hash_long((unsigned long)ptr, 32);
		return pointer_string(buf, end, (const void *)hashval, spec);
	}

	if (ptr_to_hashval(ptr, &hashval) < 0) {
		// The message has 16 characters, the width of a hashed address, so columns stay aligned
		// before the key is ready.
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, str, spec);
	}
	return pointer_string(buf, end, (const void *)hashval, spec);
}

char *restricted_pointer(char *buf, char *end, const void *ptr, fmt_spec spec)
{
	// 0 prints the hash, 1 the real address to a privileged reader, and other values hide it. A
	// hidden address becomes null and prints as zeros. The setting is read once so that one call
	// sticks to one value.
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return ptr_to_id(buf, end, ptr, spec);
	case 1:
		// The permission test below means nothing in interrupt context: refuse there.
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", spec);
		}
		// Only a privileged reader whose identity has not changed sees the address: a
		// file opened by a privileged task and handed to a set-id program must not leak.
		{
			const struct cred *cred = current_cred();
			if (!has_capability_noaudit(current, CAP_SYSLOG) || !uid_eq(cred->euid, cred->uid) ||
			    !gid_eq(cred->egid, cred->gid))
				ptr = NULL;
		}
		break;
	default:
		ptr = NULL;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

} // namespace

// Returns -EAGAIN and leaves *hashval_out untouched until the key is ready, so the result must be
// checked before the value is used.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (static_branch_unlikely(&ptr_key_not_ready))
		return -EAGAIN;
	// Only the low 32 bits: enough to tell pointers apart, too few to undo the key.
	*hashval_out = (unsigned long)(u32)siphash_1u64((u64)(unsigned long)ptr, &ptr_hash_key);
	return 0;
}

int initialize_ptr_random(void)
{
	int ret = register_random_ready_notifier(&random_ready);
	// -EALREADY means that random data is ready already and the notifier will not be called, so
	// the key is filled here.
	if (ret == -EALREADY) {
		enable_ptr_key();
		return 0;
	}
	return ret;
}
early_initcall(initialize_ptr_random);

namespace {
int __init debug_boot_weak_hash_enable(char *str)
{
	(void)str;
	debug_boot_weak_hash = true;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
} // namespace
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

namespace {

// The last one to four names of a dentry's path ("%pd", "%pd2".."%pd4"), joined by "/"; the
// root contributes nothing of its own.
char *dentry_name(char *buf, char *end, const struct dentry *d, fmt_spec spec, const char *fmt)
{
	const char *array[4];
	int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
	int i, n;
	// The lock keeps names and parents from being freed by a concurrent rename or removal while
	// they are copied.
	rcu_read_lock();
	for (i = 0; i < depth; i++) {
		const struct dentry *p = READ_ONCE(d->d_parent);
		array[i] = (const char *)READ_ONCE(d->d_name.name);
		// The root is its own parent. Its name is kept only when it is the dentry asked for; above
		// other names it becomes empty, which yields the leading slash: "bin", "usr" and "" print
		// as "/usr/bin".
		if (p == d) {
			if (i)
				array[i] = "";
			i++;
			break;
		}
		d = p;
	}
	const char *s = array[--i];
	// A precision of -1 never equals n and so sets no limit.
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;
		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

} // namespace

namespace vsprintf_detail {

bool pointer_is_value(const char *fmt)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'F':
	case 'f':
	case 'x':
	case 'K':
		return true;
	default:
		// A character that is not a letter or digit means plain %p, which prints a hash of the
		// value.
		return !isalnum(*fmt);
	}
}

// fmt points just behind the 'p', and the handlers find further options from fmt[1] on. Nothing
// here moves the caller's position; format_with skips the letters itself. An unknown letter falls
// to ptr_to_id, so the address is hashed rather than shown.
char *fmt_pointer(const char *fmt, char *buf, char *end, void *ptr, fmt_spec spec)
{
	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (struct resource *)ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (u8 *)ptr, spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec, fmt);
		return bitmap_string(buf, end, (const unsigned long *)ptr, spec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format_string(buf, end, (struct va_format *)ptr, spec);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, spec, fmt);
	case 'a':
		return address_val(buf, end, ptr, spec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	case 'G':
		return flags_string(buf, end, ptr, spec, fmt);
	case 'g':
		return bdev_name(buf, end, (struct block_device *)ptr, spec);
	case 'O':
		return device_node_string(buf, end, (struct device_node *)ptr, spec, fmt);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'd':
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		return dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
	case 'D':
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		return dentry_name(buf, end, ((const struct file *)ptr)->f_path.dentry, spec, fmt);
	default:
		return ptr_to_id(buf, end, ptr, spec);
	}
}

} // namespace vsprintf_detail
