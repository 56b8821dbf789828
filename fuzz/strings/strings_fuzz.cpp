// Text to numbers and sets: the kstrto family and the simple_strto family, sscanf with
// formats of the kernel's own and formats from the input, bitmap lists and hexadecimal
// masks, and option words matched against a pattern table. The first byte chooses the
// parser; the rest is the text (for sscanf with a format from the input: the format, a
// NUL, the text).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/bitmap.h>
#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/parser.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// Every form must agree with the widest one: a narrower type succeeds exactly when the
// value fits, with the same value, and writes nothing when it fails.
void kstrto_forms(const char *s)
{
	for (unsigned base : {0u, 8u, 10u, 16u}) {
		unsigned long long u = 0x5a5a;
		int eu = kstrtoull(s, base, &u);
		FUZZ_CHECK(eu == 0 || eu == -EINVAL || eu == -ERANGE);
		FUZZ_CHECK(eu == 0 || u == 0x5a5a);
		long long l = 0x5a5a;
		int el = kstrtoll(s, base, &l);
		FUZZ_CHECK(el == 0 || el == -EINVAL || el == -ERANGE);
		FUZZ_CHECK(el == 0 || l == 0x5a5a);
		// "-0" is a signed zero only.
		if (el == 0 && l > 0)
			FUZZ_CHECK(eu == 0 && u == (unsigned long long)l);
		if (eu == 0 && u <= (unsigned long long)LLONG_MAX)
			FUZZ_CHECK(el == 0 && (unsigned long long)l == u);

		unsigned int ui = 7;
		int e = kstrtouint(s, base, &ui);
		FUZZ_CHECK(eu == 0 && u <= UINT_MAX ? e == 0 && ui == u : e != 0 && ui == 7);
		u16 u16v = 7;
		e = kstrtou16(s, base, &u16v);
		FUZZ_CHECK(eu == 0 && u <= 0xffff ? e == 0 && u16v == u : e != 0 && u16v == 7);
		u8 u8v = 7;
		e = kstrtou8(s, base, &u8v);
		FUZZ_CHECK(eu == 0 && u <= 0xff ? e == 0 && u8v == u : e != 0 && u8v == 7);
		int iv = 7;
		e = kstrtoint(s, base, &iv);
		FUZZ_CHECK(el == 0 && l >= INT_MIN && l <= INT_MAX ? e == 0 && iv == l : e != 0 && iv == 7);
		s16 s16v = 7;
		e = kstrtos16(s, base, &s16v);
		FUZZ_CHECK(el == 0 && l >= -32768 && l <= 32767 ? e == 0 && s16v == l : e != 0 && s16v == 7);
		s8 s8v = 7;
		e = kstrtos8(s, base, &s8v);
		FUZZ_CHECK(el == 0 && l >= -128 && l <= 127 ? e == 0 && s8v == l : e != 0 && s8v == 7);

		// The lenient reader agrees on every string the strict one takes (it knows no
		// '+'), and stops within the text.
		char *end = nullptr;
		unsigned long long su = simple_strtoull(s, &end, base);
		FUZZ_CHECK(end >= s && end <= s + strlen(s));
		if (eu == 0 && s[0] != '+')
			FUZZ_CHECK(su == u);
		long long sl = simple_strtoll(s, &end, base);
		FUZZ_CHECK(end >= s && end <= s + strlen(s));
		if (el == 0 && s[0] != '+')
			FUZZ_CHECK(sl == l);
		size_t limit = strlen(s) / 2;
		simple_strtoull_limit(s, limit, &end, base);
		FUZZ_CHECK(end >= s && end <= s + limit);
	}
	bool b = true;
	int e = kstrtobool(s, &b);
	FUZZ_CHECK(e == 0 || (e == -EINVAL && b));
}

// The kernel's own formats, each with arguments of the types it names.
void scanf_fixed(const char *s, unsigned which)
{
	size_t n = strlen(s) + 1;
	char *w1 = (char *)malloc(n + 16), *w2 = (char *)malloc(n + 16);
	int a = 0, b = 0, c = 0, pos = -1;
	unsigned ua = 0, ub = 0;
	unsigned long long lla = 0, llb = 0;
	unsigned char ha = 0;
	short hs = 0;
	long la = 0;
	size_t za = 0;
	char ch[4];
	int r;
	switch (which % 10) {
	case 0: r = sscanf(s, "%d", &a); FUZZ_CHECK(r >= 0 && r <= 1); break;
	case 1: r = sscanf(s, "%u.%u.%d%n", &ua, &ub, &a, &pos); FUZZ_CHECK(r >= 0 && r <= 3); break;
	case 2: r = sscanf(s, "%llx-%llx %15s", &lla, &llb, w1); FUZZ_CHECK(r >= 0 && r <= 3); break;
	case 3: r = sscanf(s, "%hhu:%hd %li %zu", &ha, &hs, &la, &za); FUZZ_CHECK(r >= 0 && r <= 4); break;
	case 4: r = sscanf(s, "%3c%n", ch, &pos); FUZZ_CHECK(r >= 0 && r <= 1); break;
	case 5: r = sscanf(s, "%*s %i %o", &a, &b); FUZZ_CHECK(r >= 0 && r <= 2); break;
	case 6: r = sscanf(s, "%31[a-z0-9_] %d", w1, &a); FUZZ_CHECK(r >= 0 && r <= 2); break;
	case 7: r = sscanf(s, "%8[^=]=%s", w1, w2); FUZZ_CHECK(r >= 0 && r <= 2); break;
	case 8: r = sscanf(s, "%x %X %%%d", &ua, &ub, &c); FUZZ_CHECK(r >= 0 && r <= 3); break;
	default: r = sscanf(s, "%2d%2d%4u", &a, &b, &ua); FUZZ_CHECK(r >= 0 && r <= 3); break;
	}
	FUZZ_CHECK(pos <= (int)n);
	free(w1);
	free(w2);
}

// A format from the input: every argument is a buffer as long as the text, so that no
// conversion may write past one without the sanitizer seeing it.
void scanf_any(const uint8_t *data, size_t size)
{
	const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
	if (!nul)
		return;
	fuzz::text_input fmt(data, (size_t)(nul - data) + 1);
	fuzz::text_input text(nul + 1, size - (size_t)(nul + 1 - data));
	int convs = (int)std::count(fmt.str(), fmt.str() + fmt.len(), '%');
	constexpr int max_args = 12;
	if (convs > max_args)
		return;
	size_t room = std::max<size_t>(text.len() + 1, sizeof(long long));
	char *arg[max_args];
	for (auto &p : arg)
		p = (char *)malloc(room);
	int r = sscanf(text.str(), fmt.str(), arg[0], arg[1], arg[2], arg[3], arg[4], arg[5], arg[6], arg[7],
		       arg[8], arg[9], arg[10], arg[11]);
	FUZZ_CHECK(r >= 0 && r <= convs);
	for (auto p : arg)
		free(p);
}

void bitmaps(const char *s, unsigned nbits_byte)
{
	int nbits = 1 + (int)(nbits_byte % 300);
	size_t longs = BITS_TO_LONGS(nbits);
	unsigned long *mask = (unsigned long *)malloc(longs * sizeof(long));
	unsigned long *again = (unsigned long *)malloc(longs * sizeof(long));
	char *text = (char *)malloc(4096);
	unsigned long tail = nbits % BITS_PER_LONG ? ~0UL << (nbits % BITS_PER_LONG) : 0;

	int err = bitmap_parselist(s, mask, nbits);
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -ERANGE || err == -EOVERFLOW, "error %d", err);
	if (!err) {
		FUZZ_CHECK(!(mask[longs - 1] & tail));
		// What is printed as a list reads back as the same set.
		scnprintf(text, 4096, "%*pbl", nbits, mask);
		FUZZ_CHECK(bitmap_parselist(text, again, nbits) == 0);
		FUZZ_CHECK_MSG(bitmap_equal(mask, again, (unsigned)nbits), "'%s' printed as '%s'", s, text);
	}
	err = bitmap_parse(s, (unsigned)strlen(s), mask, nbits);
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -EOVERFLOW, "error %d", err);
	if (!err) {
		FUZZ_CHECK(!(mask[longs - 1] & tail));
		scnprintf(text, 4096, "%*pb", nbits, mask);
		FUZZ_CHECK(bitmap_parse(text, (unsigned)strlen(text), again, nbits) == 0);
		FUZZ_CHECK_MSG(bitmap_equal(mask, again, (unsigned)nbits), "'%s' printed as '%s'", s, text);
	}
	free(mask);
	free(again);
	free(text);
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_size, Opt_name, Opt_ro, Opt_rw, Opt_nr, Opt_triple, Opt_percent,
       Opt_err };
const match_table_t tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%d"},
	{Opt_mode, "mode=%o"},
	{Opt_size, "size=%s"},
	{Opt_name, "name=%10s"},
	{Opt_ro, "ro"},
	{Opt_rw, "rw"},
	{Opt_nr, "nr=%x"},
	{Opt_triple, "%d,%d:%d"},
	{Opt_percent, "%%%s"},
	{Opt_err, nullptr},
};
constexpr int token_args[] = {1, 1, 1, 1, 1, 0, 0, 1, 3, 1, 0};

// Comma-separated option words, as a mount option string is taken apart.
void options(char *s)
{
	for (char *word = s, *next; word; word = next) {
		char *comma = strchr(word, ',');
		next = comma ? comma + 1 : nullptr;
		if (comma)
			*comma = 0;
		if (!*word)
			continue;
		char *end = word + strlen(word);
		substring_t args[MAX_OPT_ARGS];
		for (auto &a : args)
			a.from = a.to = nullptr;
		int token = match_token(word, tokens, args);
		FUZZ_CHECK(token >= Opt_uid && token <= Opt_err);
		for (int i = 0; i < token_args[token]; i++) {
			substring_t *a = &args[i];
			FUZZ_CHECK(a->from >= word && a->from <= a->to && a->to <= end);
			int v;
			u64 v64;
			int err = match_int(a, &v);
			FUZZ_CHECK(err == 0 || err == -EINVAL || err == -ERANGE);
			err = match_octal(a, &v);
			FUZZ_CHECK(err == 0 || err == -EINVAL || err == -ERANGE);
			err = match_hex(a, &v);
			FUZZ_CHECK(err == 0 || err == -EINVAL || err == -ERANGE);
			err = match_u64(a, &v64);
			FUZZ_CHECK(err == 0 || err == -EINVAL || err == -ERANGE);
			char small[6];
			size_t n = match_strlcpy(small, a, sizeof(small));
			FUZZ_CHECK(n == (size_t)(a->to - a->from) && strlen(small) == std::min(n, sizeof(small) - 1));
			char *dup = match_strdup(a);
			FUZZ_CHECK(dup && strlen(dup) <= n);
			kfree(dup);
		}
		if (token == Opt_name)
			FUZZ_CHECK(args[0].to - args[0].from <= 10);
	}
}

void wildcard(const uint8_t *data, size_t size)
{
	const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
	if (!nul)
		return;
	fuzz::text_input pattern(data, (size_t)(nul - data) + 1);
	fuzz::text_input str(nul + 1, size - (size_t)(nul + 1 - data));
	bool m = match_wildcard(pattern.str(), str.str());
	// A pattern without wildcards matches only itself.
	if (!strchr(pattern.str(), '*') && !strchr(pattern.str(), '?'))
		FUZZ_CHECK(m == (strcmp(pattern.str(), str.str()) == 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return -1;
	const uint8_t which = data[0];
	data++;
	size--;
	fuzz::heap_watch watch;
	switch (which % 6) {
	case 0: {
		fuzz::text_input s(data, size);
		kstrto_forms(s.str());
		break;
	}
	case 1: {
		fuzz::text_input s(data, size);
		scanf_fixed(s.str(), which / 6);
		break;
	}
	case 2:
		scanf_any(data, size);
		break;
	case 3: {
		fuzz::text_input s(data, size);
		bitmaps(s.str(), which / 6 + (size ? data[size - 1] : 0));
		break;
	}
	case 4: {
		fuzz::text_input s(data, size);
		options(s.str());
		break;
	}
	default:
		wildcard(data, size);
		break;
	}
	watch.check();
	return 0;
}
