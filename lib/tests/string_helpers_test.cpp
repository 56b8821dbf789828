#include <gtest/gtest.h>
#include <string>

#include <ombri/errno.h>
#include <ombri/hexdump.h>
#include <ombri/kasprintf.h>
#include <ombri/printk.h>
#include <ombri/seq_buf.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string_helpers.h>

TEST(StringHelpers, GetSize)
{
	struct {
		u64 size, blk;
		enum string_size_units units;
		const char *want;
	} cases[] = {
		{ 0, 512, STRING_UNITS_10, "0 B" },
		{ 8192, 512, STRING_UNITS_2, "4.00 MiB" },
		{ 1, 1, STRING_UNITS_10, "1.00 B" },
		{ 1000, 1, STRING_UNITS_10, "1.00 kB" },
		{ 1536, 1, STRING_UNITS_2, "1.50 KiB" },
		{ 999999, 1, STRING_UNITS_10, "1000 kB" },
		{ 12345678, 1, STRING_UNITS_10, "12.3 MB" },
		{ 1ULL << 62, 1ULL << 20, STRING_UNITS_2, "4.00 YiB" },
		{ 1ULL << 62, 1ULL << 40, STRING_UNITS_2, "UNK" },
		{ ~0ULL, ~0ULL, STRING_UNITS_10, "UNK" },
	};
	for (auto &c : cases) {
		char buf[16];
		string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
		if (!strcmp(c.want, "UNK"))
			EXPECT_NE(std::string::npos, std::string(buf).find("UNK")) << buf;
		else
			EXPECT_STREQ(c.want, buf);
	}
}

TEST(StringHelpers, Unescape)
{
	struct {
		const char *in;
		unsigned flags;
		const char *want;
	} cases[] = {
		{ "\\x41", UNESCAPE_HEX, "A" },
		{ "\\x41", 0, "\\x41" },
		{ "\\\\n", UNESCAPE_SPACE, "\\\\n" },
		{ "a\\tb\\n", UNESCAPE_SPACE, "a\tb\n" },
		{ "\\101\\60", UNESCAPE_OCTAL, "A0" },
		{ "\\777", UNESCAPE_OCTAL, "\077" "7" },
		{ "\\x", UNESCAPE_HEX, "\\x" },
		{ "\\\"\\e", UNESCAPE_SPECIAL, "\"\e" },
		{ "end\\", UNESCAPE_ANY, "end\\" },
	};
	for (auto &c : cases) {
		char src[32], dst[32];
		memcpy(src, c.in, strlen(c.in) + 1);
		int n = string_unescape(src, dst, 0, c.flags);
		EXPECT_EQ(std::string(c.want), std::string(dst, (size_t)n)) << c.in;
	}
	char src[] = "abcdef", dst[8];
	EXPECT_EQ(3, string_unescape(src, dst, 4, 0));
	EXPECT_STREQ("abc", dst);
	char inplace[] = "x\\x41y";
	EXPECT_EQ(3, string_unescape_any_inplace(inplace));
	EXPECT_STREQ("xAy", inplace);
}

TEST(StringHelpers, Escape)
{
	char out[32];
	EXPECT_EQ(2, string_escape_mem("\0", 1, out, sizeof(out), ESCAPE_NULL | ESCAPE_OCTAL, NULL));
	EXPECT_EQ(0, memcmp(out, "\\0", 2));
	EXPECT_EQ(4, string_escape_mem("\0", 1, out, sizeof(out), ESCAPE_OCTAL, NULL));
	EXPECT_EQ(0, memcmp(out, "\\000", 4));
	memset(out, 'z', sizeof(out));
	EXPECT_EQ(6, string_escape_mem("a\n\\\a", 4, out, 0, ESCAPE_ANY_NP, NULL));
	EXPECT_EQ('z', out[0]);
	EXPECT_EQ(10, string_escape_mem("a\n\\\a", 4, out, sizeof(out), ESCAPE_ANY, NULL)) << "octal takes any byte";
	EXPECT_EQ(6, string_escape_mem("a\n\\\a", 4, out, sizeof(out), ESCAPE_ANY_NP, NULL));
	EXPECT_EQ(0, memcmp(out, "a\\n\\\\a", 6)) << "a printable backslash stays";
	EXPECT_EQ(5, string_escape_mem("ab\tc", 4, out, sizeof(out), ESCAPE_SPACE, "\t"));
	EXPECT_EQ(0, memcmp(out, "ab\\tc", 5));
	EXPECT_EQ(5, string_escape_mem("a\x7f", 2, out, sizeof(out), ESCAPE_ANY_NP | ESCAPE_HEX, NULL));
	EXPECT_EQ(0, memcmp(out, "a\\177", 5));
	EXPECT_EQ(9, string_escape_mem_ascii("a\"\x80", 3, out, sizeof(out)));
	EXPECT_EQ(0, memcmp(out, "a\\x22\\x80", 9));
	char *q = kstrdup_quotable("a\"b\nc", GFP_KERNEL);
	EXPECT_STREQ("a\\x22b\\x0ac", q);
	kfree(q);
	EXPECT_EQ(nullptr, kstrdup_quotable(NULL, GFP_KERNEL));
}

TEST(StringHelpers, HexConversion)
{
	EXPECT_EQ(-1, hex_to_bin('g'));
	EXPECT_EQ(-1, hex_to_bin('/'));
	EXPECT_EQ(-1, hex_to_bin(':'));
	EXPECT_EQ(-1, hex_to_bin('@'));
	EXPECT_EQ(-1, hex_to_bin('G'));
	for (int c = 0; c < 256; c++) {
		int want = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		EXPECT_EQ(want, hex_to_bin((unsigned char)c)) << c;
	}
	u8 out[2] = { 0xee, 0xee };
	EXPECT_EQ(-EINVAL, hex2bin(out, "01z", 2));
	EXPECT_EQ(0x01, out[0]);
	EXPECT_EQ(0xee, out[1]);
	EXPECT_EQ(0, hex2bin(out, "aBcd", 2));
	EXPECT_EQ(0xab, out[0]);
	char text[8] = {};
	EXPECT_EQ(text + 4, bin2hex(text, out, 2));
	EXPECT_STREQ("abcd", text);
}

TEST(StringHelpers, HexDumpLines)
{
	u8 data[32];
	for (int i = 0; i < 32; i++)
		data[i] = (u8)(0x41 + i);
	char line[200];

	EXPECT_EQ(14, hex_dump_to_buffer(data, 5, 16, 4, line, sizeof(line), false));
	EXPECT_STREQ("41 42 43 44 45", line) << "groupsize 4 does not divide 5";
	EXPECT_EQ(47, hex_dump_to_buffer(data, 16, 20, 1, line, sizeof(line), false));
	EXPECT_EQ(0, hex_dump_to_buffer(data, 0, 16, 1, line, sizeof(line), true));
	EXPECT_STREQ("", line);
	hex_dump_to_buffer(data, 8, 16, 4, line, sizeof(line), true);
	EXPECT_EQ(std::string("44434241 48474645") + std::string(37 - 17, ' ') + "ABCDEFGH", line)
		<< "the text column starts at 16 * 2 + 16 / 4 + 1";
	hex_dump_to_buffer(data, 16, 16, 8, line, sizeof(line), false);
	EXPECT_STREQ("4847464544434241 504f4e4d4c4b4a49", line);
	hex_dump_to_buffer(data, 4, 16, 2, line, sizeof(line), false);
	EXPECT_STREQ("4241 4443", line);
	char small[10];
	EXPECT_EQ(16 * 2 + 16 + 1 + 16, hex_dump_to_buffer(data, 16, 16, 1, small, sizeof(small), true));
	EXPECT_EQ(47, hex_dump_to_buffer(data, 16, 16, 1, small, sizeof(small), false));
	EXPECT_EQ(35, hex_dump_to_buffer(data, 16, 16, 4, small, sizeof(small), false));
	EXPECT_EQ(0, hex_dump_to_buffer(data, 16, 16, 1, small, 0, false) - 47);
	u8 ctl[4] = { 0x00, 0x7f, 0x80, 'z' };
	hex_dump_to_buffer(ctl, 4, 16, 1, line, sizeof(line), true);
	EXPECT_EQ(std::string("00 7f 80 7a") + std::string(49 - 11, ' ') + "...z", line);
	print_hex_dump(KERN_DEBUG, "dump: ", DUMP_PREFIX_OFFSET, 16, 1, data, 20, true);
}

TEST(StringHelpers, Kasprintf)
{
	char *s = kasprintf(GFP_KERNEL, "%s-%d", "abc", 42);
	EXPECT_STREQ("abc-42", s);
	kfree(s);
}

TEST(SeqBuf, AllOrNothingWrites)
{
	char storage[10];
	struct seq_buf s;
	seq_buf_init(&s, storage, sizeof(storage));
	EXPECT_EQ(0, seq_buf_printf(&s, "%s", "12345678"));
	EXPECT_EQ(8u, s.len);
	EXPECT_EQ(-1, seq_buf_printf(&s, "%s", "ab")) << "the terminator would not fit";
	EXPECT_TRUE(seq_buf_has_overflowed(&s));
	EXPECT_EQ(10u, seq_buf_used(&s));
	EXPECT_EQ(-1, seq_buf_putc(&s, 'x'));

	seq_buf_init(&s, storage, sizeof(storage));
	EXPECT_EQ(0, seq_buf_printf(&s, "%s", "123456789"));
	EXPECT_EQ(0, seq_buf_printf(&s, "%s", "")) << "an empty text with its terminator fits";
	EXPECT_EQ(-1, seq_buf_printf(&s, "%s", "x"));

	seq_buf_init(&s, storage, sizeof(storage));
	EXPECT_EQ(0, seq_buf_putmem(&s, "123456", 6));
	EXPECT_EQ(0, seq_buf_puts(&s, "abc"));
	EXPECT_EQ(9u, s.len);
	EXPECT_EQ(0, memcmp(storage, "123456abc", 10));
	EXPECT_EQ(0, seq_buf_putc(&s, '!'));
	EXPECT_EQ(-1, seq_buf_putc(&s, '?'));
	EXPECT_EQ(10u, seq_buf_used(&s));

	char hexbuf[64];
	seq_buf_init(&s, hexbuf, sizeof(hexbuf));
	const u8 bytes[] = { 1, 2, 3 };
	EXPECT_EQ(0, seq_buf_putmem_hex(&s, bytes, 3));
	EXPECT_EQ(std::string("030201 "), std::string(hexbuf, s.len));
	u8 ten[10];
	for (int i = 0; i < 10; i++)
		ten[i] = (u8)i;
	seq_buf_clear(&s);
	EXPECT_EQ(0, seq_buf_putmem_hex(&s, ten, 10));
	EXPECT_EQ(std::string("0706050403020100 0908 "), std::string(hexbuf, s.len));

	u32 rec[16];
	bprintf(rec, 16, "%d:%s", 7, "x");
	seq_buf_clear(&s);
	EXPECT_EQ(0, seq_buf_bprintf(&s, "%d:%s", rec));
	EXPECT_EQ(std::string("7:x"), std::string(hexbuf, s.len));
}

TEST(StringHelpers, MemcatP)
{
	int x, y, z;
	void *a[] = { &x, &y, NULL };
	void *b[] = { &z, NULL };
	void *none[] = { NULL };
	void **c = __memcat_p(a, b);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(&x, c[0]);
	EXPECT_EQ(&y, c[1]);
	EXPECT_EQ(&z, c[2]);
	EXPECT_EQ(nullptr, c[3]);
	kfree(c);
	c = __memcat_p(none, none);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(nullptr, c[0]);
	kfree(c);
}
