#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>

// The host C library's formatter is the peer for the plain conversions: keep a handle on it
// before the kernel's headers take over the name.
static int host_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	return ::vsnprintf(buf, size, fmt, ap);
}

#include <asm/host.h>
#include <ombri/bitmap.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/hardirq.h>
#include <ombri/ioport.h>
#include <ombri/kstrtox.h>
#include <ombri/random.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/rtc.h>

#pragma clang diagnostic ignored "-Wformat"
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-extra-args"
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"

namespace {

std::string kfmt(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	EXPECT_EQ((size_t)n, strlen(buf)) << fmt;
	return buf;
}

std::string hfmt(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	host_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

} // namespace

TEST(Vsprintf, TruncatesButCountsTheWholeOutput)
{
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(5, snprintf(buf, 4, "%s", "hello"));
	EXPECT_STREQ("hel", buf);
	EXPECT_EQ(3, scnprintf(buf, 4, "%s", "hello"));
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(5, snprintf(buf, 0, "%s", "hello"));
	EXPECT_EQ(0, scnprintf(buf, 0, "%s", "hello"));
	EXPECT_EQ('x', buf[0]);
	EXPECT_EQ(2, scnprintf(buf, 8, "%d", 42));
	// A size above INT_MAX is refused whole.
	EXPECT_EQ(0, snprintf(buf, (size_t)INT_MAX + 1, "%d", 1));
	EXPECT_EQ('x', buf[3]);
}

TEST(Vsprintf, TableOfConversions)
{
	struct {
		std::string got;
		const char *want;
	} cases[] = {
		{ kfmt("%5d", -42), "  -42" },
		{ kfmt("%-5d|", -42), "-42  |" },
		{ kfmt("%05d", -42), "-0042" },
		{ kfmt("%+d", 7), "+7" },
		{ kfmt("% d", 7), " 7" },
		{ kfmt("%#x", 0), "0x0" },
		{ kfmt("%#o", 0), "0" },
		{ kfmt("%#o", 8), "010" },
		{ kfmt("%#X", 255), "0XFF" },
		{ kfmt("%.0d", 0), "0" },
		{ kfmt("%.3d", 7), "007" },
		{ kfmt("%2d", 100), "100" },
		{ kfmt("%hhd", 255), "-1" },
		{ kfmt("%hhu", 256), "0" },
		{ kfmt("%hd", 65535), "-1" },
		{ kfmt("%lld", (long long)INT64_MIN), "-9223372036854775808" },
		{ kfmt("%llu", (unsigned long long)UINT64_MAX), "18446744073709551615" },
		{ kfmt("%lu", 10000000000000000UL), "10000000000000000" },
		{ kfmt("%llu", 9999999999999999ULL), "9999999999999999" },
		{ kfmt("%llu", 100000000ULL), "100000000" },
		{ kfmt("%zd", (ssize_t)-3), "-3" },
		{ kfmt("%zu", (size_t)3), "3" },
		{ kfmt("%td", (ptrdiff_t)-9), "-9" },
		{ kfmt("%*d|", -6, 1), "1     |" },
		{ kfmt("%.*s|", -1, "abc"), "|" },
		{ kfmt("%s", (char *)NULL), "(null)" },
		{ kfmt("%.3s", (char *)NULL), "(nu" },
		{ kfmt("%s", (char *)16), "(efault)" },
		{ kfmt("%10s|", (char *)NULL), "    (null)|" },
		{ kfmt("%3c|%-3c|", 'a', 'b'), "  a|b  |" },
		{ kfmt("100%%"), "100%" },
		{ kfmt("%-08x|", 0xab), "ab      |" },
		{ kfmt("%08.3x|", 0xab), "000000ab|" },
		{ kfmt("[%6.2s]", "abc"), "[    ab]" },
	};
	for (auto &c : cases)
		EXPECT_EQ(c.want, c.got);
}

TEST(Vsprintf, UnsupportedConversionEndsTheOutput)
{
	int n = 0;
	EXPECT_EQ("a", kfmt("a%n b %d", &n, 5));
	EXPECT_EQ("x", kfmt("x%Zd", 5));
	EXPECT_EQ("y", kfmt("y%f", 1.0));
	EXPECT_EQ("z", kfmt("z%"));
	EXPECT_EQ(0, n);
}

TEST(Vsprintf, WidthAndPrecisionArgumentsAreClamped)
{
	char *buf = new char[9000000];
	EXPECT_EQ(8388607, snprintf(buf, 9000000, "%*d", 10000000, 1));
	EXPECT_EQ(32767, snprintf(buf, 9000000, "%.*d", 40000, 1));
	EXPECT_EQ(8388607, snprintf(buf, 9000000, "%*d", -10000000, 1));
	delete[] buf;
}

TEST(Vsprintf, RightJustifiedTextTruncatedAtTheEnd)
{
	char buf[6];
	EXPECT_EQ(8, snprintf(buf, sizeof(buf), "%8s", "abc"));
	EXPECT_STREQ("     ", buf);
	EXPECT_EQ(8, snprintf(buf, sizeof(buf), "%5s%3s", "ab", "cd"));
	EXPECT_STREQ("   ab", buf);
}

// Several thousand combinations of flags, widths, precisions, qualifiers and values agree
// with the host C library, apart from the documented differences of this formatter.
TEST(Vsprintf, AgreesWithTheHostLibrary)
{
	const char *flagsets[] = { "", "-", "+", " ", "#", "0", "-+", "-0", "+0", " 0", "#0", "-#", "+ ", "-+ #0" };
	const char *widths[] = { "", "1", "5", "12", "*" };
	const char *precs[] = { "", ".0", ".1", ".3", ".10", ".*" };
	const char *quals[] = { "", "hh", "h", "l", "ll", "z" };
	const char convs[] = { 'd', 'i', 'u', 'x', 'X', 'o' };
	const long long values[] = { 0, 1, -1, 7, -42, 255, 256, 65535, -32768, 2147483647, -2147483648LL,
				     4294967295LL, 1234567890123LL, INT64_MIN, INT64_MAX, 99999999, 100000000 };
	unsigned long long seed = 12345;
	int compared = 0;

	for (int iter = 0; iter < 20000; iter++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		unsigned r = (unsigned)(seed >> 33);
		const char *fl = flagsets[r % ARRAY_SIZE(flagsets)];
		const char *w = widths[(r / 16) % ARRAY_SIZE(widths)];
		const char *p = precs[(r / 128) % ARRAY_SIZE(precs)];
		const char *q = quals[(r / 1024) % ARRAY_SIZE(quals)];
		char c = convs[(r / 8192) % ARRAY_SIZE(convs)];
		long long v = values[(r / 65536) % ARRAY_SIZE(values)];
		int wa = (int)((r / 7) % 25) - 12, pa = (int)((r / 11) % 12);
		bool is_signed = c == 'd' || c == 'i';
		bool star_w = *w == '*', star_p = !strcmp(p, ".*");

		// Where this formatter differs on purpose: zero values keep their digit and the
		// "0x" prefix, the zero flag also pads with a precision, and '#' is ignored in
		// decimal.
		unsigned long long shown = !strcmp(q, "hh") ? (unsigned char)v : !strcmp(q, "h") ? (unsigned short)v
					 : !*q ? (unsigned int)v : (unsigned long long)v;
		if (shown == 0 && (*p || strchr(fl, '#')))
			continue;
		if (*p && strchr(fl, '0'))
			continue;
		if (strchr(fl, '#') && (c == 'd' || c == 'i' || c == 'u' || (c == 'o' && *p)))
			continue;

		char fmt[32];
		::snprintf(fmt, sizeof(fmt), "[%%%s%s%s%s%c]", fl, w, p, q, c);
		std::string mine, theirs;
#define BOTH(...) (mine = kfmt(__VA_ARGS__), theirs = hfmt(__VA_ARGS__))
#define CALL(arg)                                                       \
	do {                                                            \
		if (star_w && star_p) BOTH(fmt, wa, pa, arg);           \
		else if (star_w) BOTH(fmt, wa, arg);                     \
		else if (star_p) BOTH(fmt, pa, arg);                     \
		else BOTH(fmt, arg);                                      \
	} while (0)
		if (!strcmp(q, "l"))
			CALL((long)v);
		else if (!strcmp(q, "ll"))
			CALL(v);
		else if (!strcmp(q, "z"))
			CALL(is_signed ? (size_t)(ssize_t)v : (size_t)v);
		else
			CALL((int)v);
#undef CALL
#undef BOTH
		EXPECT_EQ(theirs, mine) << fmt << " of " << v << " (width " << wa << ", precision " << pa << ")";
		compared++;
	}

	const char *strs[] = { "", "a", "hello", "a longer string here" };
	const char *sflags[] = { "", "-" };
	for (const char *s : strs)
		for (const char *fl : sflags)
			for (const char *w : { "", "1", "6", "25" })
				for (const char *p : { "", ".0", ".2", ".30" }) {
					char fmt[32];
					::snprintf(fmt, sizeof(fmt), "<%%%s%s%ss>", fl, w, p);
					EXPECT_EQ(hfmt(fmt, s), kfmt(fmt, s)) << fmt;
					::snprintf(fmt, sizeof(fmt), "<%%%s%sc>", fl, w);
					EXPECT_EQ(hfmt(fmt, s[0] ? s[0] : 'z'), kfmt(fmt, s[0] ? s[0] : 'z')) << fmt;
					compared += 2;
				}
	EXPECT_GT(compared, 5000);
}

TEST(Vsprintf, PlainPointerIsHashedOnceTheKeyIsReady)
{
	void *p = (void *)0xffff800012345678UL;
	EXPECT_EQ("(____ptrval____)", kfmt("%p", p));
	unsigned long h;
	EXPECT_EQ(-EAGAIN, ptr_to_hashval(p, &h));
	EXPECT_EQ("0000000000000000", kfmt("%p", (void *)NULL));
	EXPECT_EQ("ffff800012345678", kfmt("%px", p));
	EXPECT_EQ("fffffffffffffff2", kfmt("%p", (void *)-14L));

	// A trusted 32-byte boot-loader seed makes the generator ready; the key follows at once.
	u8 seed[32] = {7};
	add_bootloader_randomness(seed, sizeof(seed));
	ASSERT_EQ(0, initialize_ptr_random());
	ASSERT_EQ(0, ptr_to_hashval(p, &h));
	std::string hashed = kfmt("%p", p);
	EXPECT_EQ(16u, hashed.size());
	EXPECT_EQ("00000000", hashed.substr(0, 8));
	EXPECT_EQ(kfmt("%08lx", h), hashed.substr(8));
	EXPECT_EQ(hashed, kfmt("%p", p)) << "stable until reboot";
	EXPECT_NE(hashed, kfmt("%p", (char *)p + 8));
	EXPECT_EQ(hashed + "\n," + hashed, kfmt("%p\n,%p", p, p)) << "a non-letter ends the extension";
	EXPECT_EQ("0000000000000000", kfmt("%p", (void *)NULL));

	// The weak hash of the boot option wins over the key.
	debug_boot_weak_hash = true;
	EXPECT_EQ(kfmt("%016lx", (unsigned long)(((unsigned long)p * 0x61C8864680B583EBULL) >> 32)), kfmt("%p", p));
	debug_boot_weak_hash = false;

	kptr_restrict = 0;
	EXPECT_EQ(hashed, kfmt("%pK", p));
	kptr_restrict = 2;
	EXPECT_EQ("0000000000000000", kfmt("%pK", p));
	kptr_restrict = 7;
	EXPECT_EQ("0000000000000000", kfmt("%pK", p));
	kptr_restrict = 1;
	{
		// The reader's identity decides: CAP_SYSLOG, and neither id changed by a set-id.
		char plain[32];
		snprintf(plain, sizeof(plain), "%016lx", (unsigned long)p);
		struct Case {
			bool syslog;
			uid_t euid;
			gid_t egid;
			bool shown;
		} cases[] = {{true, 0, 0, true}, {false, 0, 0, false}, {true, 1000, 0, false}, {true, 0, 1000, false}};
		const struct cred *saved_real = current->real_cred, *saved = current->cred;
		// The capability module answers the CAP_SYSLOG check.
		host_security_boot();
		for (const auto &c : cases) {
			struct cred reader = init_cred;
			if (!c.syslog)
				cap_lower(reader.cap_effective, CAP_SYSLOG);
			reader.euid = KUIDT_INIT(c.euid);
			reader.egid = KGIDT_INIT(c.egid);
			current->real_cred = current->cred = &reader;
			EXPECT_EQ(c.shown ? std::string(plain) : "0000000000000000", kfmt("%pK", p))
				<< c.syslog << " " << c.euid << " " << c.egid;
		}
		current->real_cred = saved_real;
		current->cred = saved;
	}
	preempt_count_add(HARDIRQ_OFFSET);
	EXPECT_EQ("        pK-error", kfmt("%pK", p));
	EXPECT_EQ("pK-error  ", kfmt("%-10pK", p));
	preempt_count_sub(HARDIRQ_OFFSET);
	preempt_count_add(SOFTIRQ_OFFSET);
	EXPECT_EQ("        pK-error", kfmt("%pK", p));
	preempt_count_sub(SOFTIRQ_OFFSET);
	kptr_restrict = 0;
}

TEST(Vsprintf, AddressExtensions)
{
	const u8 mac[6] = { 0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0xff };
	EXPECT_EQ("00:1b:2c:3d:4e:ff", kfmt("%pM", mac));
	EXPECT_EQ("ff:4e:3d:2c:1b:00", kfmt("%pMR", mac));
	EXPECT_EQ("00-1b-2c-3d-4e-ff", kfmt("%pMF", mac));
	EXPECT_EQ("001b2c3d4eff", kfmt("%pm", mac));
	EXPECT_EQ("ff4e3d2c1b00", kfmt("%pmR", mac));

	const u8 ip4[4] = { 1, 2, 3, 40 };
	EXPECT_EQ("1.2.3.40", kfmt("%pI4", ip4));
	EXPECT_EQ("001.002.003.040", kfmt("%pi4", ip4));
	EXPECT_EQ("40.3.2.1", kfmt("%pI4h", ip4));
	EXPECT_EQ("1.2.3.40", kfmt("%pI4n", ip4));
	EXPECT_EQ("  1.2.3.40", kfmt("%10pI4", ip4));

	struct {
		u8 a[16];
		const char *compressed;
		const char *full;
	} v6[] = {
		{ { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 }, "2001:db8::1:0:0:1",
		  "2001:0db8:0000:0000:0001:0000:0000:0001" },
		{ { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4 }, "::ffff:1.2.3.4",
		  "0000:0000:0000:0000:0000:ffff:0102:0304" },
		{ { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 }, "2001:db8:0:1:1:1:1:1",
		  "2001:0db8:0000:0001:0001:0001:0001:0001" },
		{ {}, "::", "0000:0000:0000:0000:0000:0000:0000:0000" },
		{ { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, "::1", "0000:0000:0000:0000:0000:0000:0000:0001" },
		{ { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 10, 0, 0, 1 }, "fe80::200:5efe:10.0.0.1",
		  "fe80:0000:0000:0000:0200:5efe:0a00:0001" },
		{ { 0x0a, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, "abc::",
		  "0abc:0000:0000:0000:0000:0000:0000:0000" },
	};
	for (auto &c : v6) {
		EXPECT_EQ(c.compressed, kfmt("%pI6c", c.a));
		EXPECT_EQ(c.full, kfmt("%pI6", c.a));
	}
	EXPECT_EQ("20010db8000000000001000000000001", kfmt("%pi6", v6[0].a));

	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = __builtin_bswap16(8080);
	memcpy(&sin.sin_addr, ip4, 4);
	EXPECT_EQ("1.2.3.40", kfmt("%pIS", &sin));
	EXPECT_EQ("1.2.3.40:8080", kfmt("%pISp", &sin));
	EXPECT_EQ("001.002.003.040:8080", kfmt("%piSp", &sin));

	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = __builtin_bswap16(443);
	sin6.sin6_flowinfo = __builtin_bswap32(5);
	sin6.sin6_scope_id = 2;
	memcpy(&sin6.sin6_addr, v6[0].a, 16);
	EXPECT_EQ("2001:0db8:0000:0000:0001:0000:0000:0001", kfmt("%pIS", &sin6));
	EXPECT_EQ("[2001:db8::1:0:0:1]:443", kfmt("%pISpc", &sin6));
	EXPECT_EQ("[2001:db8::1:0:0:1]:443/5%2", kfmt("%pISpcfs", &sin6));
	EXPECT_EQ("[20010db8000000000001000000000001]:443", kfmt("%piSpc", &sin6));

	struct sockaddr other = {};
	other.sa_family = 1;
	EXPECT_EQ("(einval)", kfmt("%pIS", &other));
	EXPECT_EQ("(%pI?)", kfmt("%pIx", ip4));
	EXPECT_EQ("(%pi?)", kfmt("%pi", ip4));
	EXPECT_EQ("(null)", kfmt("%pI4", (void *)NULL));
	EXPECT_EQ("(efault)", kfmt("%pM", (void *)16));
	EXPECT_EQ("(efault)", kfmt("%pISp", (void *)-22L));

	phys_addr_t pa = 0x80001000;
	EXPECT_EQ("0x0000000080001000", kfmt("%pa", &pa));
	EXPECT_EQ("0x0000000080001000", kfmt("%pap", &pa));
	dma_addr_t da = 0xdeadbeef;
	EXPECT_EQ("0x00000000deadbeef", kfmt("%pad", &da));
	u64 features = 0x30;
	EXPECT_EQ("0x0000000000000030", kfmt("%pNF", &features));
	EXPECT_EQ("(%pN?)", kfmt("%pNx", &features));
}

TEST(Vsprintf, BufferExtensions)
{
	u8 bytes[100];
	for (int i = 0; i < 100; i++)
		bytes[i] = (u8)i;
	EXPECT_EQ("00", kfmt("%ph", bytes));
	EXPECT_EQ("00 01 02 03", kfmt("%4ph", bytes));
	EXPECT_EQ("00:01:02", kfmt("%*phC", 3, bytes));
	EXPECT_EQ("00-01", kfmt("%*phD", 2, bytes));
	EXPECT_EQ("000102", kfmt("%*phN", 3, bytes));
	EXPECT_EQ("", kfmt("%*ph", 0, bytes));
	EXPECT_EQ(64u * 3 - 1, kfmt("%*ph", 100, bytes).size());

	const u8 uuid[16] = { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
	EXPECT_EQ("12345678-9abc-def0-0123-456789abcdef", kfmt("%pU", uuid));
	EXPECT_EQ("12345678-9abc-def0-0123-456789abcdef", kfmt("%pUb", uuid));
	EXPECT_EQ("12345678-9ABC-DEF0-0123-456789ABCDEF", kfmt("%pUB", uuid));
	EXPECT_EQ("78563412-bc9a-f0de-0123-456789abcdef", kfmt("%pUl", uuid));
	EXPECT_EQ("78563412-BC9A-F0DE-0123-456789ABCDEF", kfmt("%pUL", uuid));

	const char esc[] = "a\nb\x01";
	EXPECT_EQ("a\\nb\\001", kfmt("%*pE", 4, esc));
	EXPECT_EQ("a", kfmt("%pE", esc));
	EXPECT_EQ("", kfmt("%*pE", 0, esc));
	EXPECT_EQ("\\x61\\x0a\\x62\\x01", kfmt("%*pEh", 4, esc));
	EXPECT_EQ("a\\nb\x01", kfmt("%*pEs", 4, esc));
	char small[6];
	EXPECT_EQ(8, snprintf(small, sizeof(small), "%*pE", 4, esc)) << "counts what did not fit";
	EXPECT_EQ(0, memcmp(small, "a\\nb\\", 5));

	unsigned long bits[2] = { 0x27, 0 };
	EXPECT_EQ("0-2,5", kfmt("%*pbl", 8, bits));
	EXPECT_EQ("27", kfmt("%*pb", 8, bits));
	EXPECT_EQ("00,00000027", kfmt("%*pb", 40, bits));
	EXPECT_EQ("", kfmt("%pb", bits));
	bits[1] = 1UL << 4;
	EXPECT_EQ("0-2,5,68", kfmt("%*pbl", 128, bits));
	EXPECT_EQ("00000010,00000000,00000027", kfmt("%*pb", 96, bits));
}

TEST(Vsprintf, ObjectExtensions)
{
	struct resource io = {};
	io.start = 0x1000;
	io.end = 0x10ff;
	io.flags = IORESOURCE_IO;
	EXPECT_EQ("[io  0x1000-0x10ff]", kfmt("%pR", &io));
	EXPECT_EQ("[io  0x1000-0x10ff flags 0x100]", kfmt("%pr", &io));
	struct resource mem = {};
	mem.start = mem.end = 0x80000000;
	mem.flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
	EXPECT_EQ("[mem 0x80000000 64bit pref]", kfmt("%pR", &mem));
	mem.flags |= IORESOURCE_UNSET;
	mem.end = 0x80000fff;
	EXPECT_EQ("[mem size 0x00001000 64bit pref]", kfmt("%pR", &mem));
	struct resource irq = {};
	irq.start = irq.end = 33;
	irq.flags = IORESOURCE_IRQ | IORESOURCE_DISABLED;
	EXPECT_EQ("[irq 33 disabled]", kfmt("%pR", &irq));
	struct resource bus = {};
	bus.start = 0;
	bus.end = 0xff;
	bus.flags = IORESOURCE_BUS;
	EXPECT_EQ("[bus 00-ff]", kfmt("%pR", &bus));
	struct resource odd = {};
	odd.start = 1;
	odd.end = 2;
	EXPECT_EQ("[??? 0x00000001-0x00000002 flags 0x0]", kfmt("%pR", &odd));
	EXPECT_EQ("(null)", kfmt("%pR", (void *)NULL));

	struct rtc_time tm = { 5, 4, 3, 2, 0, 124, 0, 0, 0 };
	EXPECT_EQ("2024-01-02T03:04:05", kfmt("%ptR", &tm));
	EXPECT_EQ("2024-01-02", kfmt("%ptRd", &tm));
	EXPECT_EQ("03:04:05", kfmt("%ptRt", &tm));
	EXPECT_EQ("0124-00-02T03:04:05", kfmt("%ptRr", &tm));
	EXPECT_EQ("(%pt?)", kfmt("%ptX", &tm));

	gfp_t gfp = 0xcc0;
	EXPECT_EQ("0xcc0", kfmt("%pGg", &gfp));
	EXPECT_EQ("(%pG?)", kfmt("%pGz", &gfp));

	EXPECT_EQ("0x1234", kfmt("%pS", (void *)0x1234));
	EXPECT_EQ("0x1234", kfmt("%pB", (void *)0x1234));

	struct nested {
		static std::string run(const char *fmt, ...)
		{
			va_list ap;
			va_start(ap, fmt);
			struct va_format vaf = { fmt, &ap };
			std::string s = kfmt("<%pV>", &vaf);
			va_end(ap);
			return s;
		}
	};
	EXPECT_EQ("<x=5 y=ab>", nested::run("x=%d y=%s", 5, "ab"));
}

// Dentry names: the last one to four names of the path, the root adding nothing of its own.
TEST(Vsprintf, DentryNames)
{
	struct dentry root = {}, a = {}, b = {}, c = {};
	root.d_parent = &root;
	root.d_name.name = (const unsigned char *)"/";
	a.d_parent = &root;
	a.d_name.name = (const unsigned char *)"a";
	b.d_parent = &a;
	b.d_name.name = (const unsigned char *)"bb";
	c.d_parent = &b;
	c.d_name.name = (const unsigned char *)"ccc";
	const struct {
		const char *fmt;
		const struct dentry *d;
		const char *expect;
	} cases[] = {
		{"%pd", &c, "ccc"},         {"%pd2", &c, "bb/ccc"},   {"%pd3", &c, "a/bb/ccc"},
		{"%pd4", &c, "/a/bb/ccc"},  {"%pd4", &a, "/a"},       {"%pd2", &a, "/a"},
		{"%pd", &root, "/"},        {"%pd2", &root, "/"},     {"(%pd2)", &b, "(a/bb)"},
		{"%.2pd2", &c, "bb"},       {"%6pd", &b, "    bb"},   {"%pd", nullptr, "(null)"},
	};
	for (auto &t : cases)
		EXPECT_EQ(t.expect, kfmt(t.fmt, t.d)) << t.fmt << " " << t.expect;
	struct file f = {};
	f.f_path.dentry = &c;
	EXPECT_EQ("bb/ccc", kfmt("%pD2", &f));
}

TEST(Vsprintf, BinaryRecordRendersLikeDirectFormatting)
{
	u32 bin[64];
	const char *fmt = "%s|%d|%pS|%c|%hhd|%lld|%*d|%pM";
	u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
	char direct[128], rendered[128];

	int words = bprintf(bin, ARRAY_SIZE(bin), fmt, "str", -5, (void *)0x42, 'c', 300, -1LL << 40, 4, 7, mac);
	ASSERT_GT(words, 0);
	ASSERT_LE(words, (int)ARRAY_SIZE(bin));
	snprintf(direct, sizeof(direct), fmt, "str", -5, (void *)0x42, 'c', 300, -1LL << 40, 4, 7, mac);
	EXPECT_EQ((int)strlen(direct), bstr_printf(rendered, sizeof(rendered), fmt, bin));
	EXPECT_STREQ(direct, rendered);

	// Memory-reading extensions are rendered when recorded.
	mac[0] = 0xff;
	bprintf(bin, 64, "%pM", mac);
	mac[0] = 0;
	bstr_printf(rendered, sizeof(rendered), "%pM", bin);
	EXPECT_STREQ("ff:02:03:04:05:06", rendered);

	// A record sized by the count it reported holds the whole rendered text.
	int need = bprintf(NULL, 0, "%pM", mac);
	EXPECT_EQ(5, need);
	u32 exact[5];
	EXPECT_EQ(need, bprintf(exact, ARRAY_SIZE(exact), "%pM", mac));
	bstr_printf(rendered, sizeof(rendered), "%pM", exact);
	EXPECT_STREQ("00:02:03:04:05:06", rendered);

	EXPECT_EQ(2, bprintf(bin, 64, "%s", (char *)NULL));
	bstr_printf(rendered, sizeof(rendered), "%s", bin);
	EXPECT_STREQ("(null)", rendered);
}

// A hex dump rendered at recording time takes its byte count from the width, wherever the
// width and precision arguments stand: the record renders what direct formatting does.
TEST(Vsprintf, BinaryRecordAppliesWidthAndPrecisionAsFormattingDoes)
{
	const u8 bytes[] = { 1, 2, 3, 4, 5, 6 };
	// Formats directly and through a record; the record must render the same text.
	auto check = [](const char *want, const char *fmt, auto... args) {
		SCOPED_TRACE(fmt);
		u32 bin[64];
		char direct[64], rendered[64];
		snprintf(direct, sizeof(direct), fmt, args...);
		EXPECT_STREQ(want, direct);
		bprintf(bin, ARRAY_SIZE(bin), fmt, args...);
		bstr_printf(rendered, sizeof(rendered), fmt, bin);
		EXPECT_STREQ(direct, rendered);
	};
	check("01 02 03 04", "%*.*ph", 4, 2, bytes);
	check("01|9", "%.*ph|%d", 3, bytes, 9);
	check("01 02 03|9", "%*ph|%d", 3, bytes, 9);
	check("ab   |01", "%-*.*s|%.*ph", 5, 2, "abc", 7, bytes);
}

TEST(Vsprintf, NumToStr)
{
	char buf[8];
	EXPECT_EQ(3, num_to_str(buf, sizeof(buf), 123, 0));
	EXPECT_EQ(0, memcmp(buf, "123", 3));
	EXPECT_EQ(5, num_to_str(buf, sizeof(buf), 7, 5));
	EXPECT_EQ(0, memcmp(buf, "    7", 5));
	EXPECT_EQ(0, num_to_str(buf, 2, 123, 0));
	EXPECT_EQ(0, num_to_str(buf, 2, 1, 3));
}

TEST(Vsscanf, TableOfCases)
{
	int a = -1, b = -1, n = -1;
	EXPECT_EQ(2, sscanf("12345", "%2d%d", &a, &b));
	EXPECT_EQ(12, a);
	EXPECT_EQ(345, b);
	a = -7;
	EXPECT_EQ(0, sscanf("-", "%d", &a));
	EXPECT_EQ(-7, a);
	char s[8] = "zzzzzzz";
	EXPECT_EQ(1, sscanf("  abcdef", "%3s", s));
	EXPECT_STREQ("abc", s);
	EXPECT_EQ(0, sscanf("ab:cd", "%[^:]", s));
	EXPECT_EQ(1, sscanf("ab:cd", "%7[^:]", s));
	EXPECT_STREQ("ab", s);
	EXPECT_EQ(0, sscanf("ab", "%7[]", s));
	EXPECT_EQ(1, sscanf("abc 12", "%s %n", s, &n));
	EXPECT_EQ(4, n);
	int c3 = 0;
	EXPECT_EQ(3, sscanf("0x1f 017 -9", "%i %i %i%n", &a, &b, &c3, &n));
	EXPECT_EQ(31, a);
	EXPECT_EQ(15, b);
	EXPECT_EQ(-9, c3);
	EXPECT_EQ(11, n);
	unsigned x;
	EXPECT_EQ(1, sscanf("ff", "%x", &x));
	EXPECT_EQ(0xffu, x);
	long long ll;
	unsigned char hh;
	size_t z;
	EXPECT_EQ(3, sscanf("-9000000000 300 77", "%lld %hhu %zu", &ll, &hh, &z));
	EXPECT_EQ(-9000000000LL, ll);
	EXPECT_EQ(44, hh);
	EXPECT_EQ(77u, z);
	char c[3] = { 'x', 'x', 'x' };
	EXPECT_EQ(1, sscanf("ab", "%2c", c));
	EXPECT_EQ('x', c[2]) << "no terminator after %c";
	EXPECT_EQ(1, sscanf("skip 5", "%*s %d", &a));
	EXPECT_EQ(5, a);
	EXPECT_EQ(2, sscanf("7 % 8", "%d %% %d", &a, &b));
	EXPECT_EQ(0, sscanf("8", "%o", &a));
	EXPECT_EQ(0, sscanf("-12", "%1d", &a)) << "a '-' alone in the width stops";
}

TEST(SimpleStrto, PrefixesAndLimits)
{
	char *end;
	const char *s = "0x1f";
	EXPECT_EQ(31u, simple_strtoull(s, &end, 0));
	EXPECT_EQ(s + 4, end);
	s = "0x";
	EXPECT_EQ(0u, simple_strtoull(s, &end, 16));
	EXPECT_EQ(s + 2, end);
	s = "-12";
	EXPECT_EQ(0, simple_strtoll_limit(s, 1, &end, 10));
	EXPECT_EQ(s + 1, end);
	EXPECT_EQ(-1, simple_strtoll_limit(s, 2, &end, 10));
	s = "0x1234";
	EXPECT_EQ(0u, simple_strtoull_limit(s, 2, &end, 0));
	EXPECT_EQ(s + 2, end);
	EXPECT_EQ(0x12u, simple_strtoull_limit(s, 4, &end, 0));
	EXPECT_EQ(-8, simple_strtol("-010", NULL, 0));
	EXPECT_EQ(1u, simple_strtoull("18446744073709551617", &end, 10)) << "wraps, no report";
}
