// The arm64 AES and SHA drivers on the real instructions: which driver each name resolves
// to, each driver against the generic code on pseudo-random keys and inputs, the FIPS-197
// vectors, the library fallbacks from a hard interrupt and with interrupts masked (set-key
// included), and the cores' yield: a SCHED_FIFO thread woken by an hrtimer on the same CPU
// gets to run during one long update. First of all, before any lookup builds an instance,
// /proc/crypto lists the start-up registrations newest first.
#include <asm/neon.h>
#include <ombri/crypto.h>
#include <ombri/crypto/algapi.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/scatterlist.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched_param.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/vmalloc.h>

#include "../aes_ce.h"
#include "../../../../fs/proc/tests/proc_ktest_mount.h"

namespace {

// A fixed xorshift stream: the same inputs on every run.
struct prng {
	// The seed must not be 0, because shifts and exclusive-ors keep a zero state at zero for good.
	u64 s;
	u64 next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
	// One step of the stream per byte. Every draw moves the state on, so an added or dropped draw
	// changes all inputs that follow it in the same test.
	void fill(u8 *p, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			p[i] = (u8)(next() >> 24);
	}
};

// Returns a static buffer that the next successful call overwrites, so a result has to be used
// before asking again. The name is copied out before the reference to the algorithm is dropped.
const char *driver_of(const char *name, u32 type, u32 mask)
{
	static char out[CRYPTO_MAX_ALG_NAME];
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return "(none)";
	memcpy(out, alg->cra_driver_name, sizeof(out));
	crypto_mod_put(alg);
	return out;
}

// Every algorithm the start-up steps register, in the order they register it: the generic
// algorithms, then the arm64 drivers at the device level (the SHA and AES instructions'
// ciphers and digests, the modes, MACs and their wrappers, the scalar SHA-256 pairs and the
// scalar AES). The jitter source follows only where its health test passed.
const char *const startup_drivers[] = {
	"rsa-generic", "cipher_null-generic", "compress_null-generic", "digest_null-generic", "ecb-cipher_null",
	"md5-generic", "sha1-generic", "sha256-generic", "sha224-generic", "sha512-generic", "sha384-generic",
	"blake2b-160-generic", "blake2b-256-generic", "blake2b-384-generic", "blake2b-512-generic",
	"nhpoly1305-generic", "des-generic", "des3_ede-generic", "aes-generic", "chacha20-generic",
	"xchacha20-generic", "xchacha12-generic", "poly1305-generic", "deflate-generic", "deflate-scomp",
	"zlib-deflate-scomp", "crc32c-generic", "crc32-generic", "lzo-generic", "lzo-scomp", "lzo-rle-generic",
	"lzo-rle-scomp", "lz4-generic", "lz4-scomp", "ansi_cprng", "drbg_pr_hmac_sha1", "drbg_pr_hmac_sha384",
	"drbg_pr_hmac_sha512", "drbg_pr_hmac_sha256", "drbg_nopr_hmac_sha1", "drbg_nopr_hmac_sha384",
	"drbg_nopr_hmac_sha512", "drbg_nopr_hmac_sha256", "ghash-generic", "zstd-generic", "zstd-scomp",
	"ecdh-generic",
	"sha1-ce", "sha224-ce", "sha256-ce", "aes-ce",
	"__ecb-aes-ce", "__cbc-aes-ce", "__ctr-aes-ce", "ctr-aes-ce", "__xts-aes-ce", "__cts-cbc-aes-ce",
	"__essiv-cbc-aes-sha256-ce", "cmac-aes-ce", "xcbc-aes-ce", "cbcmac-aes-ce",
	"ecb-aes-ce", "cbc-aes-ce", "ctr-aes-ce", "xts-aes-ce", "cts-cbc-aes-ce", "essiv-cbc-aes-sha256-ce",
	"sha256-arm64", "sha224-arm64", "sha256-arm64-neon", "sha224-arm64-neon", "aes-arm64",
};

// Parses the listing into an array of driver names and walks it against startup_drivers from the
// last row to the first.
void proc_crypto_lists_the_startup_order(struct ktest *t)
{
	constexpr size_t text_size = 256 * 1024;
	struct vfsmount *mnt = proc_ktest::mount_proc(t);
	char *text = (char *)vmalloc(text_size);
	KTEST_EXPECT(t, mnt && text);
	if (!mnt || !text) {
		vfree(text);
		if (mnt)
			mntput(mnt);
		return;
	}
	const ssize_t text_len = proc_ktest::read_text(mnt, "crypto", text, text_size);
	mntput(mnt);
	// A text that fills the buffer up to its last byte may have been cut off, so it counts as a
	// failure too.
	KTEST_EXPECT(t, text_len > 0 && text_len < (ssize_t)text_size - 1);
	if (text_len <= 0)
		text[0] = '\0';
	// The driver lines in list order, larvals of lookups still in flight left out.
	constexpr int most = 256;
	// Static because 256 names are far too much for a kernel stack.
	static char drivers[most][CRYPTO_MAX_ALG_NAME];
	int count = 0;
	static const char driver_tag[] = "driver       : ", larval_tag[] = "type         : larval";
	// Each pass handles one line. A driver line is recorded at once and withdrawn if the type line
	// after it says larval.
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (!end)
			end = line + strlen(line);
		size_t len = (size_t)(end - line);
		// Strictly longer than the tag, so that at least one character of name follows it.
		if (len > sizeof(driver_tag) - 1 && !memcmp(line, driver_tag, sizeof(driver_tag) - 1) && count < most) {
			size_t n = len - (sizeof(driver_tag) - 1);
			if (n >= CRYPTO_MAX_ALG_NAME)
				n = CRYPTO_MAX_ALG_NAME - 1;
			memcpy(drivers[count], line + sizeof(driver_tag) - 1, n);
			drivers[count][n] = '\0';
			count++;
		} else if (len == sizeof(larval_tag) - 1 && !memcmp(line, larval_tag, len) && count) {
			// The type line comes after the driver line of the same block, so the newest entry is
			// the one to drop.
			count--;
		}
		// A last line without a newline leaves the pointer on the terminator, which ends the loop.
		line = *end ? end + 1 : end;
	}
	vfree(text);
	// Newest first: the jitter source where it passed, then the table's rows in reverse.
	int at = 0;
	if (at < count && !strcmp(drivers[at], "jitterentropy_rng"))
		at++;
	const int want = (int)(sizeof(startup_drivers) / sizeof(startup_drivers[0]));
	KTEST_EXPECT_EQ(t, count - at, want);
	// Both indices move together, at forwards through the listing and i backwards through the
	// table. A listing that is too short yields the placeholder and not an entry left unset.
	for (int i = want - 1; i >= 0; i--, at++) {
		const char *got = at < count ? drivers[at] : "(end of list)";
		if (strcmp(got, startup_drivers[i])) {
			ktest_fail(t, __FILE__, __LINE__, "/proc/crypto block %d is %s, not %s", at, got,
				   startup_drivers[i]);
			// One missing or extra driver shifts everything after it, so only the first mismatch
			// is worth reporting.
			break;
		}
	}
}

void resolves(struct ktest *t)
{
	// A row with an algorithm name checks that the highest priority wins; a row with a driver name
	// checks that an outranked driver, such as aes-arm64, can still be reached directly.
	struct {
		const char *name, *driver;
		// Zero type and mask accept an algorithm of any type. The aes row alone insists on the
		// cipher type.
		u32 type, mask;
	} rows[] = {
		{"aes", "aes-ce", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK},
		{"sha1", "sha1-ce", 0, 0},
		{"sha224", "sha224-ce", 0, 0},
		{"sha256", "sha256-ce", 0, 0},
		{"cmac(aes)", "cmac-aes-ce", 0, 0},
		{"xcbc(aes)", "xcbc-aes-ce", 0, 0},
		{"cbcmac(aes)", "cbcmac-aes-ce", 0, 0},
		{"aes-arm64", "aes-arm64", 0, 0},
		{"sha256-arm64-neon", "sha256-arm64-neon", 0, 0},
		{"sha224-arm64", "sha224-arm64", 0, 0},
		{"ecb(aes)", "ecb-aes-ce", 0, 0},
		{"cbc(aes)", "cbc-aes-ce", 0, 0},
		{"ctr(aes)", "ctr-aes-ce", 0, 0},
		{"xts(aes)", "xts-aes-ce", 0, 0},
		{"cts(cbc(aes))", "cts-cbc-aes-ce", 0, 0},
		{"essiv(cbc(aes),sha256)", "essiv-cbc-aes-sha256-ce", 0, 0},
		{"gcm(aes)", "gcm_base(ctr-aes-ce,ghash-generic)", 0, 0},
		{"stdrng", "drbg_nopr_hmac_sha256", 0, 0},
	};
	for (auto &r : rows) {
		const char *got = driver_of(r.name, r.type, r.mask);
		if (strcmp(got, r.driver))
			ktest_fail(t, __FILE__, __LINE__, "%s resolves to %s, not %s", r.name, got, r.driver);
	}
}

void aes_vectors_and_schedules(struct ktest *t)
{
	static const u8 pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	// Row k belongs to a key of 16 + 8 * k bytes: 16, 24 and 32.
	static const u8 ct[3][16] = {
		{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a},
		{0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91},
		{0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89},
	};
	u8 key[32], out[16];
	// The key bytes count up from 0, so the shorter keys are prefixes of the longest and one
	// buffer serves all three.
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	static const char *const drivers[] = {"aes-ce", "aes-arm64"};
	for (const char *driver : drivers) {
		struct crypto_cipher *tfm = crypto_alloc_cipher(driver, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(tfm));
		if (IS_ERR(tfm))
			continue;
		for (int k = 0; k < 3; k++) {
			KTEST_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 16 + 8 * k), 0);
			crypto_cipher_encrypt_one(tfm, out, pt);
			if (memcmp(out, ct[k], 16))
				ktest_fail(t, __FILE__, __LINE__, "%s: FIPS-197 C.%d encryption", driver, k + 1);
			// Starts from the published ciphertext and not from the encryption result, so a fault
			// in one direction does not show up as a fault in the other.
			crypto_cipher_decrypt_one(tfm, out, ct[k]);
			if (memcmp(out, pt, 16))
				ktest_fail(t, __FILE__, __LINE__, "%s: FIPS-197 C.%d decryption", driver, k + 1);
		}
		crypto_free_cipher(tfm);
	}
	// The instructions' schedule is the library's, word for word.
	prng r = {0x114};
	static struct crypto_aes_ctx a, b;
	for (int round = 0; round < 60; round++) {
		const unsigned int len = 16 + 8 * (unsigned int)(round % 3);
		r.fill(key, len);
		// Shorter keys leave the end of the schedule arrays unwritten. The same filler in both
		// lets memcmp cover the whole structure, and a stray write by one expansion shows up as a
		// difference.
		memset(&a, 0xa5, sizeof(a));
		memset(&b, 0xa5, sizeof(b));
		KTEST_EXPECT_EQ(t, aes_expandkey(&a, key, len), 0);
		KTEST_EXPECT_EQ(t, ce_aes_expandkey(&b, key, len), 0);
		if (memcmp(&a, &b, sizeof(a)))
			ktest_fail(t, __FILE__, __LINE__, "schedule of a %u-byte key differs", len);
	}
}

// Each driver against its generic peer: blocks of every key size both ways.
void ciphers_equal_generic(struct ktest *t)
{
	struct crypto_cipher *g = crypto_alloc_cipher("aes-generic", 0, 0);
	struct crypto_cipher *ours[2] = {crypto_alloc_cipher("aes-ce", 0, 0), crypto_alloc_cipher("aes-arm64", 0, 0)};
	KTEST_EXPECT(t, !IS_ERR(g) && !IS_ERR(ours[0]) && !IS_ERR(ours[1]));
	if (IS_ERR(g) || IS_ERR(ours[0]) || IS_ERR(ours[1]))
		return;
	prng r = {0xae5};
	u8 key[32], in[16], want[16], got[16];
	// The key length cycles through 16, 24 and 32 bytes, so 300 rounds give each size 100 random
	// keys.
	for (int round = 0; round < 300; round++) {
		const unsigned int len = 16 + 8 * (unsigned int)(round % 3);
		r.fill(key, len);
		r.fill(in, 16);
		crypto_cipher_setkey(g, key, len);
		for (auto *o : ours) {
			crypto_cipher_setkey(o, key, len);
			crypto_cipher_encrypt_one(g, want, in);
			crypto_cipher_encrypt_one(o, got, in);
			if (memcmp(want, got, 16))
				ktest_fail(t, __FILE__, __LINE__, "%s: encryption %d", crypto_tfm_alg_driver_name(crypto_cipher_tfm(o)), round);
			// Any 16 bytes are a valid ciphertext block, so the random input is decrypted as it
			// stands, without encrypting it first.
			crypto_cipher_decrypt_one(g, want, in);
			crypto_cipher_decrypt_one(o, got, in);
			if (memcmp(want, got, 16))
				ktest_fail(t, __FILE__, __LINE__, "%s: decryption %d", crypto_tfm_alg_driver_name(crypto_cipher_tfm(o)), round);
		}
	}
	crypto_free_cipher(g);
	for (auto *o : ours)
		crypto_free_cipher(o);
}

// A digest in pieces cut by the stream (zero-length ones among them), or whole.
int hash_pieces(struct crypto_shash *tfm, const u8 *data, size_t len, u8 *out, prng *cuts)
{
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	if (!cuts)
		return crypto_shash_digest(desc, data, (unsigned int)len, out);
	int err = crypto_shash_init(desc);
	while (!err && len) {
		// Pieces run from 0 to 199 bytes, clipped to what is left. An empty piece leaves len
		// alone, but the stream has moved on, so the next cut differs.
		size_t c = cuts->next() % 200;
		if (c > len)
			c = len;
		err = crypto_shash_update(desc, data, (unsigned int)c);
		data += c;
		len -= c;
	}
	return err ? err : crypto_shash_final(desc, out);
}

// A keylen of 0 marks an unkeyed digest, for which no set-key call is made.
struct hash_pair {
	const char *ours, *generic;
	unsigned int keylen;
};
const hash_pair hash_pairs[] = {
	{"sha1-ce", "sha1-generic", 0},
	{"sha224-ce", "sha224-generic", 0},
	{"sha256-ce", "sha256-generic", 0},
	{"sha224-arm64", "sha224-generic", 0},
	{"sha256-arm64", "sha256-generic", 0},
	{"sha224-arm64-neon", "sha224-generic", 0},
	{"sha256-arm64-neon", "sha256-generic", 0},
	{"cmac-aes-ce", "cmac(aes-generic)", 16},
	{"cmac-aes-ce", "cmac(aes-generic)", 32},
	{"xcbc-aes-ce", "xcbc(aes-generic)", 16},
	{"cbcmac-aes-ce", "cbcmac(aes-generic)", 24},
};

void hashes_equal_generic(struct ktest *t)
{
	// The start offset is at most 63 and the length at most 4096, so a message ends at byte 4159
	// or before and stays inside the 4160 allocated.
	const size_t max = 4096 + 64;
	u8 *data = (u8 *)kmalloc(max, GFP_KERNEL);
	KTEST_EXPECT(t, data);
	if (!data)
		return;
	prng r = {0x5a5};
	r.fill(data, max);
	for (const hash_pair &p : hash_pairs) {
		struct crypto_shash *o = crypto_alloc_shash(p.ours, 0, 0), *g = crypto_alloc_shash(p.generic, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(o) && !IS_ERR(g));
		if (IS_ERR(o) || IS_ERR(g))
			continue;
		// The longest digest in the table is SHA-256 with 32 bytes; only the first ds bytes are
		// compared.
		u8 key[32], want[32], got[32];
		if (p.keylen) {
			r.fill(key, p.keylen);
			KTEST_EXPECT_EQ(t, crypto_shash_setkey(o, key, p.keylen), 0);
			KTEST_EXPECT_EQ(t, crypto_shash_setkey(g, key, p.keylen), 0);
		}
		const unsigned int ds = crypto_shash_digestsize(o);
		// The lengths sit on either side of the block limits. At 55 bytes the 0x80 byte and the
		// 8-byte length still fit the 64-byte SHA block (55 + 1 + 8); at 56 the padding needs
		// another. 15 to 17 do the same for the 16-byte AES block of the MACs.
		static const size_t edges[] = {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 127, 128, 4096};
		// The first 13 rounds take the edge lengths in turn, and the other 60 draw a length from 0
		// to 4096.
		for (int round = 0; round < 60 + (int)(sizeof(edges) / sizeof(edges[0])); round++) {
			size_t len = round < (int)(sizeof(edges) / sizeof(edges[0])) ? edges[round] : r.next() % 4097;
			// A varying start offset exercises unaligned input as well.
			const u8 *at = data + r.next() % 64;
			KTEST_EXPECT_EQ(t, hash_pieces(g, at, len, want, nullptr), 0);
			KTEST_EXPECT_EQ(t, hash_pieces(o, at, len, got, nullptr), 0);
			if (memcmp(want, got, ds))
				ktest_fail(t, __FILE__, __LINE__, "%s: %zu bytes whole", p.ours, len);
			// Passing the stream asks for random cuts. The result is held against the same
			// one-shot digest of the generic driver.
			KTEST_EXPECT_EQ(t, hash_pieces(o, at, len, got, &r), 0);
			if (memcmp(want, got, ds))
				ktest_fail(t, __FILE__, __LINE__, "%s: %zu bytes in pieces", p.ours, len);
		}
		crypto_free_shash(o);
		crypto_free_shash(g);
	}
	kfree(data);
}

// ---- Contexts where SIMD is off limits ----

struct context_run {
	// Embedded in the structure so that the callback can get from the timer back to its
	// context_run.
	struct hrtimer timer;
	struct crypto_cipher *cipher;
	struct crypto_shash *hashes[4];
	u8 block[16];
	u8 digests[4][32];
	bool in_hardirq;
	// Written by the interrupt and polled by the test thread; volatile makes the loop read it
	// again each time.
	volatile bool done;
};
context_run ctx_run;

const char *const context_hashes[4] = {"sha256-ce", "cmac-aes-ce", "xcbc-aes-ce", "cbcmac-aes-ce"};
const u8 context_input[100] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// The same work runs in three settings: in the task, in the timer interrupt, and with interrupts
// masked. It takes only transforms that are already allocated and keyed, so nothing here has to
// sleep.
void run_context_work(context_run *c)
{
	static const u8 in[16] = {0xfe, 0xdc, 0xba, 0x98};
	crypto_cipher_encrypt_one(c->cipher, c->block, in);
	for (int i = 0; i < 4; i++)
		hash_pieces(c->hashes[i], context_input, sizeof(context_input), c->digests[i], nullptr);
}

enum hrtimer_restart context_timer_fn(struct hrtimer *timer)
{
	context_run *c = container_of(timer, context_run, timer);
	// Records that SIMD really was refused as well, since otherwise matching results would say
	// nothing about the fallback.
	c->in_hardirq = in_irq() && !may_use_simd();
	run_context_work(c);
	// Set last, after the results are in place, because the waiting thread goes on to compare them
	// once it sees this.
	c->done = true;
	return HRTIMER_NORESTART;
}

void same_results_in_every_context(struct ktest *t)
{
	context_run *c = &ctx_run;
	static u8 key[32];
	for (int i = 0; i < 32; i++)
		key[i] = (u8)(0x40 + i);
	c->cipher = crypto_alloc_cipher("aes-ce", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(c->cipher));
	if (IS_ERR(c->cipher))
		return;
	KTEST_EXPECT_EQ(t, crypto_cipher_setkey(c->cipher, key, 32), 0);
	for (int i = 0; i < 4; i++) {
		c->hashes[i] = crypto_alloc_shash(context_hashes[i], 0, 0);
		KTEST_EXPECT(t, !IS_ERR(c->hashes[i]));
		if (IS_ERR(c->hashes[i]))
			return;
		// Index 0 is the plain SHA-256 digest, which takes no key; the other three are MACs.
		if (i)
			KTEST_EXPECT_EQ(t, crypto_shash_setkey(c->hashes[i], key, 16), 0);
	}
	u8 block[16], digests[4][32];
	// The run in task context supplies the reference values for the two restricted runs.
	run_context_work(c);
	memcpy(block, c->block, 16);
	memcpy(digests, c->digests, sizeof(digests));

	// From an hrtimer callback, a hard interrupt.
	memset(c->block, 0, 16);
	// Clearing keeps old results from passing as new ones. It also makes the full 32-byte
	// comparison work: a MAC writes only 16 bytes, and the rest was zero in the reference run too,
	// because ctx_run is static.
	memset(c->digests, 0, sizeof(c->digests));
	c->done = false;
	hrtimer_init(&c->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	c->timer.function = context_timer_fn;
	// The delay is in nanoseconds, so the callback fires after about 100 microseconds.
	hrtimer_start(&c->timer, 100 * 1000, HRTIMER_MODE_REL_HARD);
	// Gives up after 5000 sleeps of at least a millisecond each, so a timer that never fires fails
	// the test and does not hang it.
	for (int i = 0; i < 5000 && !c->done; i++)
		msleep(1);
	// Waits for a callback still running, so nothing writes to the results while they are
	// compared.
	hrtimer_cancel(&c->timer);
	KTEST_EXPECT(t, c->done);
	KTEST_EXPECT(t, c->in_hardirq);
	if (memcmp(block, c->block, 16))
		ktest_fail(t, __FILE__, __LINE__, "aes-ce from a hard interrupt");
	for (int i = 0; i < 4; i++)
		if (memcmp(digests[i], c->digests[i], 32))
			ktest_fail(t, __FILE__, __LINE__, "%s from a hard interrupt", context_hashes[i]);

	// With interrupts masked; set-key there too, which must not open a section.
	memset(c->block, 0, 16);
	memset(c->digests, 0, sizeof(c->digests));
	unsigned long flags;
	local_irq_save(flags);
	// The keys are the ones set before, so the reference results still apply. Setting them again
	// tests the key expansion in this context.
	int keyed = crypto_cipher_setkey(c->cipher, key, 32);
	for (int i = 1; i < 4; i++)
		keyed |= crypto_shash_setkey(c->hashes[i], key, 16);
	run_context_work(c);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, keyed, 0);
	if (memcmp(block, c->block, 16))
		ktest_fail(t, __FILE__, __LINE__, "aes-ce with interrupts masked");
	for (int i = 0; i < 4; i++)
		if (memcmp(digests[i], c->digests[i], 32))
			ktest_fail(t, __FILE__, __LINE__, "%s with interrupts masked", context_hashes[i]);
	// Static and therefore zeroed, so the words a 24-byte key leaves unused are equal in both and
	// the whole structures can be compared.
	static struct crypto_aes_ctx masked, open;
	local_irq_save(flags);
	KTEST_EXPECT_EQ(t, ce_aes_expandkey(&masked, key, 24), 0);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, ce_aes_expandkey(&open, key, 24), 0);
	KTEST_EXPECT(t, !memcmp(&masked, &open, sizeof(open)));

	crypto_free_cipher(c->cipher);
	for (auto *h : c->hashes)
		crypto_free_shash(h);
}

// ---- The yield of the long cores ----

constexpr unsigned int yield_cpu = 2;

// Shared by the hashing thread, the FIFO thread and the timer callback, all of which are kept on
// one CPU. On separate CPUs the FIFO thread could run alongside the update and prove nothing about
// the yield.
struct yield_run {
	struct hrtimer timer;
	struct task_struct *fifo;
	volatile bool in_update, stop;
	unsigned int ran_during;
} yr;

int fifo_thread(void *)
{
	for (;;) {
		// The state is set before stop is tested. A wake-up that arrives between the test and
		// schedule() then makes the task runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (yr.stop)
			break;
		schedule();
		// Only a wake-up served while the update is under way counts; those between updates say
		// nothing about the core.
		if (yr.in_update)
			WRITE_ONCE(yr.ran_during, yr.ran_during + 1);
	}
	// The break leaves the loop with the state still set to interruptible, so it has to be put
	// back.
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Wakes the thread and rearms itself to fire 1 ms (1000 * 1000 ns) later, so a long update meets
// many wake-ups.
enum hrtimer_restart yield_timer_fn(struct hrtimer *timer)
{
	wake_up_process(yr.fifo);
	hrtimer_forward(timer, ktime_get(), 1000 * 1000);
	return HRTIMER_RESTART;
}

// Hashes len bytes in one update, again and again until the thread has run four times
// during one or twenty rounds have passed; returns the most runs of one update, and the last
// digest in out. A section held for the whole update lets the thread in at most twice (a
// wake-up just before the section opens, and the one waiting when it closes); only a core
// that leaves its section on the way lets it in more often.
unsigned int runs_during(struct crypto_shash *tfm, const u8 *data, size_t len, u8 *out)
{
	unsigned int most = 0;
	for (int round = 0; round < 20 && most < 4; round++) {
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		crypto_shash_init(desc);
		// Reset for each round, so the result is the most runs within a single update and not a
		// sum over several.
		WRITE_ONCE(yr.ran_during, 0);
		yr.in_update = true;
		crypto_shash_update(desc, data, (unsigned int)len);
		// Cleared before final, whose own section must not add to the count.
		yr.in_update = false;
		crypto_shash_final(desc, out);
		if (READ_ONCE(yr.ran_during) > most)
			most = READ_ONCE(yr.ran_during);
	}
	return most;
}

void long_updates_let_the_fifo_thread_run(struct ktest *t)
{
	const size_t len = 4 << 20;
	u8 *data = (u8 *)vmalloc(len);
	KTEST_EXPECT(t, data);
	if (!data)
		return;
	prng r = {0x4d};
	r.fill(data, len);
	// The test thread moves to the CPU that the FIFO thread is bound to, so that the two compete
	// for it.
	set_cpus_allowed_ptr(current, cpumask_of(yield_cpu));
	yr.stop = false;
	yr.fifo = kthread_create(fifo_thread, nullptr, "ce-yield");
	KTEST_EXPECT(t, !IS_ERR(yr.fifo));
	if (IS_ERR(yr.fifo)) {
		vfree(data);
		return;
	}
	kthread_bind(yr.fifo, yield_cpu);
	// Even the lowest SCHED_FIFO priority beats a normal task, so once woken the thread takes the
	// CPU as soon as the hashing thread can be preempted.
	struct sched_param param = {50};
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(yr.fifo, SCHED_FIFO, &param), 0);
	wake_up_process(yr.fifo);
	// A pinned timer stays on the CPU that starts it. The thread has already moved to yield_cpu,
	// so the interrupt lands in the middle of the hashing there.
	hrtimer_init(&yr.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	yr.timer.function = yield_timer_fn;
	hrtimer_start(&yr.timer, 1000 * 1000, HRTIMER_MODE_REL_PINNED_HARD);

	struct {
		const char *driver, *generic;
		// 4 MiB for the instruction cores and 1 MiB for the NEON driver, which closes its section
		// after each block in any case.
		size_t len;
	} cases[] = {
		{"sha256-ce", "sha256-generic", len},
		{"sha1-ce", "sha1-generic", len},
		{"cbcmac-aes-ce", "cbcmac(aes-generic)", len},
		{"sha256-arm64-neon", "sha256-generic", 1 << 20},
	};
	static const u8 key[16] = {9, 8, 7};
	for (auto &c : cases) {
		struct crypto_shash *o = crypto_alloc_shash(c.driver, 0, 0), *g = crypto_alloc_shash(c.generic, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(o) && !IS_ERR(g));
		if (IS_ERR(o) || IS_ERR(g))
			continue;
		// Of these drivers only the MAC has a set-key method; both sides need the same key for
		// their digests to agree.
		if (crypto_shash_alg_has_setkey(crypto_shash_alg(o))) {
			crypto_shash_setkey(o, key, 16);
			crypto_shash_setkey(g, key, 16);
		}
		u8 got[32], want[32];
		unsigned int ran = runs_during(o, data, c.len, got);
		if (ran < 4)
			ktest_fail(t, __FILE__, __LINE__, "%s: the FIFO thread ran only %u times during an update", c.driver, ran);
		pr_info("ktest: %s: the FIFO thread ran %u times during one update\n", c.driver, ran);
		// The digest is checked too, because a core that leaves its section must carry its state
		// across the break. A core that yields but loses its registers would fail here.
		hash_pieces(g, data, c.len, want, nullptr);
		if (memcmp(got, want, crypto_shash_digestsize(o)))
			ktest_fail(t, __FILE__, __LINE__, "%s: digest of %zu bytes", c.driver, c.len);
		crypto_free_shash(o);
		crypto_free_shash(g);
	}
	// The timer goes first: its callback wakes yr.fifo, so it must not fire again once the thread
	// is being shut down.
	hrtimer_cancel(&yr.timer);
	yr.stop = true;
	wake_up_process(yr.fifo);
	kthread_stop(yr.fifo);
	vfree(data);
}

// ---- The block modes ----

// Two pages, the request's bytes laid over three entries that cross the boundary between
// them at points the stream picks.
struct paged_buf {
	struct page *pages;
	u8 *base;
	struct scatterlist sg[3];
	// Order 1 asks for two contiguous pages. A null base marks a failed allocation.
	bool init()
	{
		pages = alloc_pages(GFP_KERNEL, 1);
		base = pages ? (u8 *)page_address(pages) : nullptr;
		return base;
	}
	void release() { __free_pages(pages, 1); }
	// Centres the bytes on the page boundary. With 4096-byte pages, 100 bytes start at offset 4046
	// and end at 4146. The address depends on len alone, so the caller can find the bytes again
	// after a request.
	u8 *at(size_t len) { return base + PAGE_SIZE - len / 2; }
	// No entry is empty; fewer than three bytes take one entry.
	struct scatterlist *list(size_t len, prng *r)
	{
		u8 *p = at(len);
		if (len < 3) {
			sg_init_one(sg, p, (unsigned int)len);
			return sg;
		}
		// Picks a from 1 to len - 2 and b from a + 1 to len - 1, which leaves at least one byte
		// for each entry. A length of 3 allows only a = 1 and b = 2.
		const unsigned int a = 1 + (unsigned int)(r->next() % (len - 2));
		const unsigned int b = a + 1 + (unsigned int)(r->next() % (len - a - 1));
		sg_init_table(sg, 3);
		sg_set_buf(&sg[0], p, a);
		sg_set_buf(&sg[1], p + a, b - a);
		sg_set_buf(&sg[2], p + b, (unsigned int)len - b);
		// The list lives in the member array, so the next call replaces the one handed out before.
		return sg;
	}
};

// Runs one request to its end and returns its status. The IV buffer is updated in place where the
// mode does so, so callers pass a copy if they need the original.
int skcipher_run(struct crypto_skcipher *tfm, bool enc, struct scatterlist *src, struct scatterlist *dst,
		 size_t len, u8 *iv)
{
	// The transform's own request context lies directly behind the structure, hence the added
	// reqsize.
	struct skcipher_request *req =
		(struct skcipher_request *)kzalloc(sizeof(*req) + crypto_skcipher_reqsize(tfm), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	DECLARE_CRYPTO_WAIT(wait);
	skcipher_request_set_tfm(req, tfm);
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, src, dst, (unsigned int)len, iv);
	// Turns an asynchronous request into a blocking one. The request may be freed only after this
	// wait, since until then a deferred worker could still be using it.
	int err = crypto_wait_req(enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req), &wait);
	kfree(req);
	return err;
}

struct mode_pair {
	const char *ours, *generic;
	u32 mask;
	// Random lengths are rounded down to a multiple of block and then raised to min_len. The
	// key_factor is 2 for XTS, which takes two AES keys in one.
	unsigned int min_len, block, key_factor;
	bool iv_out; // whether the IV a request leaves behind is part of the mode's contract
};
// The second ctr row sets the async bit in the mask with a type of 0, which asks for a synchronous
// implementation; the two drivers registered as ctr-aes-ce are told apart that way.
const mode_pair mode_pairs[] = {
	{"ecb-aes-ce", "ecb(aes-generic)", 0, 0, 16, 1, true},
	{"cbc-aes-ce", "cbc(aes-generic)", 0, 0, 16, 1, true},
	{"ctr-aes-ce", "ctr(aes-generic)", 0, 0, 1, 1, true},
	{"ctr-aes-ce", "ctr(aes-generic)", CRYPTO_ALG_ASYNC, 0, 1, 1, true},
	{"xts-aes-ce", "xts(ecb(aes-generic))", 0, 16, 1, 2, false},
	{"cts-cbc-aes-ce", "cts(cbc(aes-generic))", 0, 16, 1, 1, false},
	{"essiv-cbc-aes-sha256-ce", "essiv(cbc(aes-generic),sha256-generic)", 0, 0, 16, 1, false},
};

// Each mode against the generic template, in place over scattered pages: the same
// ciphertext, the same IV afterwards, and the plaintext back.
void modes_equal_generic(struct ktest *t)
{
	// Each implementation gets its own buffer, since both encrypt in place.
	paged_buf ob, gb;
	KTEST_EXPECT(t, ob.init() && gb.init());
	if (!ob.base || !gb.base)
		return;
	prng r = {0x162};
	u8 *plain = (u8 *)kmalloc(4096, GFP_KERNEL);
	KTEST_EXPECT(t, plain);
	for (const mode_pair &p : mode_pairs) {
		struct crypto_skcipher *o = crypto_alloc_skcipher(p.ours, 0, p.mask);
		struct crypto_skcipher *g = crypto_alloc_skcipher(p.generic, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(o) && !IS_ERR(g));
		if (IS_ERR(o) || IS_ERR(g) || !plain)
			continue;
		for (int round = 0; round < 60; round++) {
			// In round 2 an XTS key has (16 + 16) * 2 = 64 bytes, exactly the size of the key
			// array.
			const unsigned int klen = (16 + 8 * (unsigned int)(round % 3)) * p.key_factor;
			u8 key[64], iv[16], oiv[16], giv[16];
			r.fill(key, klen);
			r.fill(iv, 16);
			// The first 30 rounds stay below 80 bytes, where short and partial blocks dominate;
			// the later ones reach up to 4096.
			size_t len = round < 30 ? r.next() % 80 : r.next() % 4097;
			// A draw of 77 becomes 64 for CBC, while XTS keeps all 77 and so has a partial block
			// to deal with. A draw of 5 is raised to 16 for XTS.
			len -= len % p.block;
			if (len < p.min_len)
				len = p.min_len;
			r.fill(plain, len);
			KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(o, key, klen), 0);
			KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(g, key, klen), 0);
			memcpy(ob.at(len), plain, len);
			memcpy(gb.at(len), plain, len);
			memcpy(oiv, iv, 16);
			memcpy(giv, iv, 16);
			// Each call draws its own cuts, so the two requests are usually split at different
			// points and the output must not depend on them.
			struct scatterlist *osg = ob.list(len, &r), *gsg = gb.list(len, &r);
			KTEST_EXPECT_EQ(t, skcipher_run(o, true, osg, osg, len, oiv), 0);
			KTEST_EXPECT_EQ(t, skcipher_run(g, true, gsg, gsg, len, giv), 0);
			if (memcmp(ob.at(len), gb.at(len), len))
				ktest_fail(t, __FILE__, __LINE__, "%s: %zu bytes, key %u", p.ours, len, klen);
			if (p.iv_out && memcmp(oiv, giv, 16))
				ktest_fail(t, __FILE__, __LINE__, "%s: IV after %zu bytes, key %u", p.ours, len, klen);
			// Encryption may have changed the IV, so decryption starts again from the original. It
			// works on the ciphertext already in the buffer, under a freshly cut list.
			memcpy(oiv, iv, 16);
			osg = ob.list(len, &r);
			KTEST_EXPECT_EQ(t, skcipher_run(o, false, osg, osg, len, oiv), 0);
			if (memcmp(ob.at(len), plain, len))
				ktest_fail(t, __FILE__, __LINE__, "%s: %zu bytes back, key %u", p.ours, len, klen);
		}
		crypto_free_skcipher(o);
		crypto_free_skcipher(g);
	}
	kfree(plain);
	ob.release();
	gb.release();
}

// A wrapper request from a hard interrupt goes to cryptd and completes later, on its
// workqueue; from a task it completes at once. Both give the same bytes.
struct wrapper_run {
	struct hrtimer timer;
	struct skcipher_request *req;
	// What the submission inside the interrupt returned, as opposed to completed, which holds the
	// final status given to the callback.
	int submitted;
	volatile int completed;
	volatile bool done, in_task_on_completion;
};
wrapper_run wr;

void wrapper_done(struct crypto_async_request *, int err)
{
	// True only in a workqueue worker outside hard and soft interrupts, which is where the
	// deferred request should complete.
	wr.in_task_on_completion = !in_irq() && !in_serving_softirq() && current->flags & PF_WQ_WORKER;
	wr.completed = err;
	// Set after the other two fields, which the test thread reads once it sees this flag.
	wr.done = true;
}

enum hrtimer_restart wrapper_timer_fn(struct hrtimer *)
{
	wr.submitted = crypto_skcipher_encrypt(wr.req);
	return HRTIMER_NORESTART;
}

void wrapper_defers_from_hard_interrupts(struct ktest *t)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("cbc-aes-ce", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(tfm));
	if (IS_ERR(tfm))
		return;
	static const u8 key[16] = {1, 2, 3}, plain[64] = {5, 6, 7};
	// A mode's key set with interrupts masked: the library expands it, no section opens.
	unsigned long irqs;
	local_irq_save(irqs);
	const int keyed = crypto_skcipher_setkey(tfm, key, 16);
	local_irq_restore(irqs);
	KTEST_EXPECT_EQ(t, keyed, 0);
	// Scatterlists point at the linear map: the buffers come from the allocator.
	u8 (*buf)[64] = (u8(*)[64])kmalloc(2 * 64, GFP_KERNEL), (*iv)[16] = (u8(*)[16])kmalloc(2 * 16, GFP_KERNEL);
	wr.req = (struct skcipher_request *)kzalloc(sizeof(*wr.req) + crypto_skcipher_reqsize(tfm), GFP_KERNEL);
	KTEST_EXPECT(t, wr.req && buf && iv);
	if (!wr.req || !buf || !iv)
		return;
	struct scatterlist sg[2];
	// Two identical sets of plaintext and IV: index 0 is encrypted from the task, index 1 from the
	// interrupt.
	for (int i = 0; i < 2; i++) {
		memcpy(buf[i], plain, 64);
		memset(iv[i], 0x11, 16);
		sg_init_one(&sg[i], buf[i], 64);
	}
	skcipher_request_set_tfm(wr.req, tfm);
	// No flags, so the request allows neither sleeping nor backlogging, as a submission from a
	// hard interrupt requires.
	skcipher_request_set_callback(wr.req, 0, wrapper_done, nullptr);
	skcipher_request_set_crypt(wr.req, &sg[0], &sg[0], 64, iv[0]);
	// A return of 0 means the work is finished and the callback is not used; the next check
	// confirms that it did not run.
	KTEST_EXPECT_EQ(t, crypto_skcipher_encrypt(wr.req), 0);
	KTEST_EXPECT(t, !wr.done);

	wr.done = false;
	// Neither success nor an error code, so a timer that never fired cannot be mistaken for a
	// submission that was accepted.
	wr.submitted = 1;
	// Only the data and the IV change; the transform and the callback set above stay with the
	// request.
	skcipher_request_set_crypt(wr.req, &sg[1], &sg[1], 64, iv[1]);
	hrtimer_init(&wr.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	wr.timer.function = wrapper_timer_fn;
	hrtimer_start(&wr.timer, 100 * 1000, HRTIMER_MODE_REL_HARD);
	for (int i = 0; i < 5000 && !wr.done; i++)
		msleep(1);
	hrtimer_cancel(&wr.timer);
	// This return value shows that the request was queued and not carried out inside the
	// interrupt.
	KTEST_EXPECT_EQ(t, wr.submitted, -EINPROGRESS);
	KTEST_EXPECT(t, wr.done);
	KTEST_EXPECT_EQ(t, wr.completed, 0);
	KTEST_EXPECT(t, wr.in_task_on_completion);
	// The IV left behind has to match as well, since a caller may chain the next CBC request from
	// it.
	KTEST_EXPECT(t, !memcmp(buf[0], buf[1], 64) && !memcmp(iv[0], iv[1], 16));
	kfree(buf);
	kfree(iv);
	kfree(wr.req);
	crypto_free_skcipher(tfm);
}

// The listing case has to stay first: later ones create instances such as gcm(aes), which would
// show up ahead of the start-up registrations. The empty row ends the table.
const struct ktest_case arm64_crypto_cases[] = {
	KTEST_CASE(proc_crypto_lists_the_startup_order),
	KTEST_CASE(resolves),
	KTEST_CASE(aes_vectors_and_schedules),
	KTEST_CASE(ciphers_equal_generic),
	KTEST_CASE(hashes_equal_generic),
	KTEST_CASE(same_results_in_every_context),
	KTEST_CASE(long_updates_let_the_fifo_thread_run),
	KTEST_CASE(modes_equal_generic),
	KTEST_CASE(wrapper_defers_from_hard_interrupts),
	{},
};

} // namespace

KTEST_SUITE(arm64_crypto, arm64_crypto_cases);
