#include <gtest/gtest.h>

#include <ombri/string.h>

TEST(String, MemmoveOverlapsBothWays)
{
	char buf[16] = "abcdefgh";
	memmove(buf + 2, buf, 6);
	EXPECT_EQ(0, memcmp(buf, "ababcdef", 8));
	char buf2[16] = "abcdefgh";
	memmove(buf2, buf2 + 2, 6);
	EXPECT_EQ(0, memcmp(buf2, "cdefghgh", 8));
}

TEST(String, ComparesAsUnsignedBytes)
{
	EXPECT_LT(strcmp("a", "\xff"), 0);
	EXPECT_LT(memcmp("\x01", "\x80", 1), 0);
	EXPECT_EQ(strncmp("abcX", "abcY", 3), 0);
	EXPECT_GT(strncmp("abd", "abc", 3), 0);
}

TEST(String, SearchFindsTerminatorAndLastMatch)
{
	const char *s = "a/b/c";
	EXPECT_EQ(strrchr(s, '/'), s + 3);
	EXPECT_EQ(strchr(s, '\0'), s + 5);
	EXPECT_EQ(strchr(s, 'x'), nullptr);
	EXPECT_EQ(strnlen(s, 3), 3u);
	EXPECT_EQ(memchr(s, 'c', 4), nullptr);
}

extern "C" void *ombri_memset(void *s, int c, size_t n);

// Every start alignment within a word and lengths on both sides of where whole words begin
// and end: the run holds the byte, and not one byte before or after it changes.
TEST(String, MemsetFillsExactlyTheRun)
{
	const size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 23, 24, 31, 32, 33, 127, 128, 129, 4096};
	const int values[] = {0, 0xa5, 0x1ff};
	alignas(16) static unsigned char buf[4096 + 64];
	for (int value : values) {
		for (size_t start = 0; start < 16; start++) {
			for (size_t len : lengths) {
				for (size_t i = 0; i < sizeof(buf); i++)
					buf[i] = (unsigned char)(i * 7 + 3);
				EXPECT_EQ(ombri_memset(buf + 16 + start, value, len), buf + 16 + start);
				size_t first = 16 + start, end = first + len;
				for (size_t i = 0; i < sizeof(buf); i++) {
					unsigned char want = i >= first && i < end ? (unsigned char)value : (unsigned char)(i * 7 + 3);
					if (buf[i] != want) {
						ADD_FAILURE() << "value " << value << " start " << start << " length " << len
							      << ": byte " << i << " is " << (int)buf[i];
						break;
					}
				}
			}
		}
	}
}

extern "C" void *ombri_memcpy(void *dst, const void *src, size_t n);

// Source and destination at every pair of offsets within a word (equal ones take whole
// words, the others bytes) and lengths around the word boundaries: the copy is exact and
// not one byte around the destination changes.
TEST(String, MemcpyCopiesExactlyTheRun)
{
	const size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 23, 24, 31, 32, 33, 127, 128, 129, 4096};
	alignas(16) static unsigned char src[4096 + 64], dst[4096 + 64];
	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = (unsigned char)(i * 13 + 5);
	for (size_t so = 0; so < 8; so++) {
		for (size_t doff = 0; doff < 8; doff++) {
			for (size_t len : lengths) {
				for (size_t i = 0; i < sizeof(dst); i++)
					dst[i] = (unsigned char)(i * 7 + 3);
				EXPECT_EQ(ombri_memcpy(dst + 16 + doff, src + 16 + so, len), dst + 16 + doff);
				size_t first = 16 + doff, end = first + len;
				for (size_t i = 0; i < sizeof(dst); i++) {
					unsigned char want = i >= first && i < end ? src[16 + so + (i - first)] : (unsigned char)(i * 7 + 3);
					if (dst[i] != want) {
						ADD_FAILURE() << "source offset " << so << " destination offset " << doff << " length "
							      << len << ": byte " << i << " is " << (int)dst[i];
						break;
					}
				}
			}
		}
	}
}

// The kernel's own searches (the names above are the host C library's in this file).
extern "C" char *ombri_strstr(const char *s1, const char *s2);
extern "C" char *ombri_strnstr(const char *s1, const char *s2, size_t len);

// A bounded search sees a match only when the whole of it lies within the bound.
TEST(String, BoundedSubstringSearch)
{
	const char *s = "ext4,tmpfs";
	EXPECT_EQ(ombri_strstr(s, "tmpfs"), s + 5);
	EXPECT_EQ(ombri_strstr(s, "tmpfsx"), nullptr);
	EXPECT_EQ(ombri_strstr(s, ""), s);
	EXPECT_EQ(ombri_strnstr(s, "tmpfs", 10), s + 5);
	EXPECT_EQ(ombri_strnstr(s, "tmpfs", 9), nullptr);
	EXPECT_EQ(ombri_strnstr(s, "ext4", 4), s);
	EXPECT_EQ(ombri_strnstr(s, "ext4", 3), nullptr);
}
