/* /proc/crypto as a 64-bit program reads it: every block has labels padded to a colon in
 * column 14 and ends with an empty line, and the "crc32c" and "ecb(cipher_null)" blocks
 * hold the lines a reader expects of them. Every answer goes into a result slot. */
#include "lib/user.h"
#include "crypto_proc_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define TEXT_SIZE 65536

/* A line's index here is its bit in the mask match_block returns, so all ten found gives 0x3ff.
   Adding or moving a line shifts those bits, and the count passed with the table has to follow. */
static const char *const crc32c_lines[] = {
	"name         : crc32c",  "driver       : crc32c-generic", "module       : kernel",
	"priority     : 100",     "refcnt       : 2",              "selftest     : passed",
	"internal     : no",      "type         : shash",          "blocksize    : 1",
	"digestsize   : 4",
};
static const char *const ecb_null_lines[] = {
	"name         : ecb(cipher_null)", "driver       : ecb-cipher_null", "module       : kernel",
	"priority     : 100",              "selftest     : passed",          "internal     : no",
	"type         : skcipher",         "async        : no",              "blocksize    : 1",
	"min keysize  : 0",                "max keysize  : 0",               "ivsize       : 0",
	"chunksize    : 1",                "walksize     : 1",
};

static const char *const xts_lines[] = {
	"name         : xts(aes)",  "driver       : xts-aes-ce",       "type         : skcipher",
	"min keysize  : 32",        "max keysize  : 64",                    "ivsize       : 16",
	"chunksize    : 16",        "walksize     : 16",
};
/* The index is the bit set in CP_INSTANCES: hmac(sha512) sets 1 << 5. */
static const char *const instance_names[] = {
	"name         : adiantum(xchacha12,aes)",
	"name         : authenc(hmac(sha256),cbc(aes))",
	"name         : essiv(cbc(aes),sha256)",
	"name         : cts(cbc(aes))",
	"name         : rfc3686(ctr(aes))",
	"name         : hmac(sha512)",
};

/* The driver line must stay at index 1: user_main tests the mask for 2 to tell this block from
   other "stdrng" ones. */
static const char *const ansi_lines[] = {
	"name         : stdrng", "driver       : ansi_cprng", "priority     : 100",
	"type         : rng",    "seedsize     : 48",
};
static const char *const drbg_lines[] = {"type         : rng", "seedsize     : 0"};
static const char *const jitter_lines[] = {
	"name         : jitterentropy_rng", "driver       : jitterentropy_rng", "priority     : 100",
	"type         : rng",               "seedsize     : 0",
};

/* Whether the line [p, end) is s. */
static int line_is(const char *p, const char *end, const char *s)
{
	while (p < end && *s && *p == *s)
		p++, s++;
	/* Both must run out together, so a mere prefix, on either side, is no match. */
	return p == end && !*s;
}

/* The mask of the expected lines found in the block [p, end). */
static long match_block(const char *p, const char *end, const char *const *want, int n)
{
	/* Neither order nor repeats matter: a line found twice sets the same bit, and one not in the
	   table is ignored. */
	long mask = 0;
	while (p < end) {
		const char *eol = p;
		while (eol < end && *eol != '\n')
			eol++;
		for (int i = 0; i < n; i++)
			if (line_is(p, eol, want[i]))
				mask |= 1L << i;
		p = eol + 1;
	}
	return mask;
}

/* Several slots are incremented or or-ed, so they must be zero on entry. */
int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long mem = user_syscall6(USER_NR_MMAP, 0, TEXT_SIZE, 3, 0x22, -1, 0);
	/* A raw system call returns its errors as -4095 to -1, the top of the unsigned range. */
	if ((unsigned long)mem > -4096UL)
		return 1;
	char *text = (char *)mem;
	user_syscall(NR_MKDIRAT, -100, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long n = user_read_file(text, TEXT_SIZE, "/proc/crypto");
	/* Stored before the check, so a failed read still leaves its result in the slot. */
	r[CP_READ] = n;
	if (n <= 0)
		return 2;
	r[CP_ENDS_EMPTY] = n >= 2 && text[n - 1] == '\n' && text[n - 2] == '\n';
	/* p starts the current line and block the current block; at an empty line [block, p) is the
	   whole block, its last newline included. */
	const char *p = text, *end = text + n, *block = text;
	while (p < end) {
		const char *eol = p;
		while (eol < end && *eol != '\n')
			eol++;
		if (eol == p) {
			/* The empty line ends a block. */
			r[CP_BLOCKS]++;
			int lines = 0;
			for (const char *q = block; q < p; q++)
				lines += *q == '\n';
			/* The name line is 15 characters of label and 6 of name, 21 in all; the newline test
			   after it rejects longer names. */
			if (line_is(block, block + 21, crc32c_lines[0]) && block[21] == '\n') {
				r[CP_CRC32C] = match_block(block, p, crc32c_lines, 10);
				r[CP_CRC32C_LINES] = lines;
			}
			if (line_is(block, block + 31, ecb_null_lines[0]) && block[31] == '\n')
				r[CP_ECB_NULL] = match_block(block, p, ecb_null_lines, 14);
			const char *first = block;
			while (first < p && *first != '\n')
				first++;
			/* Several blocks are named "xts(aes)": the one users get is the AES
			 * instructions' wrapper; the best match counts. */
			if (line_is(block, first, xts_lines[0])) {
				/* Masks compare as numbers: a full match, 0xff, beats a partial one such as 0xfd,
				   where only the driver line differs. */
				long xts = match_block(block, p, xts_lines, 8);
				if (xts > r[CP_XTS])
					r[CP_XTS] = xts;
			}
			for (int i = 0; i < 6; i++)
				if (line_is(block, first, instance_names[i]))
					r[CP_INSTANCES] |= 1L << i;
			if (line_is(block, first, ansi_lines[0])) {
				r[CP_STDRNG]++;
				/* The priority line is the block's fourth. */
				const char *q = first + 1;
				/* Passing two newlines from the second line leaves q at the start of the fourth. */
				for (int skip = 0; skip < 2 && q < p; q++)
					skip += *q == '\n';
				const char *prio_end = q;
				while (prio_end < p && *prio_end != '\n')
					prio_end++;
				long prio = 0;
				for (const char *d = q + 15; d < prio_end; d++)
					prio = prio * 10 + (*d - '0');
				/* Priority 100 sets bit 0, 200 sets bit 1 and 207 sets bit 8; other values set no
				   bit. */
				if (prio == 100)
					r[CP_STDRNG_PRIOS] |= 1;
				else if (prio >= 200 && prio <= 207)
					r[CP_STDRNG_PRIOS] |= 1L << (prio - 199);
				long ansi = match_block(block, p, ansi_lines, 5);
				if (ansi & 2)
					r[CP_ANSI] = ansi;
				/* The index is 15 characters into the line after the name, the first letter of the
				   driver's value; 3 means both table lines were found. */
				if (match_block(block, p, drbg_lines, 2) == 3 && block[first - block + 1 + 15] == 'd')
					r[CP_DRBG_SEED0]++;
			}
			if (line_is(block, first, jitter_lines[0]))
				r[CP_JITTER] = match_block(block, p, jitter_lines, 5);
			block = eol + 1;
		} else if (eol - p < 15 || p[13] != ':' || p[14] != ' ') {
			/* The length is tested first, so columns 13 and 14 are read only inside the line. */
			r[CP_BAD_LINES]++;
		}
		p = eol + 1;
	}
	/* Written last: the early returns 1 (no buffer) and 2 (nothing read) leave this slot
	   untouched. */
	r[CP_DONE] = 0x600d;
	return 0;
}
#else
USER_MAIN_64_ONLY
#endif
