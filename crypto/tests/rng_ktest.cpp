// The random-number generators on the real machine: /proc/crypto as a 64-bit program
// reads it lists the nine "stdrng" records, and the jitter source either passed its health
// test on this machine's counter and is listed, or said why not at boot (the emulated
// counter may fail it, and the DRBG then says it goes on without); a megabyte from the
// default generator comes in 64 KiB slices.
#include <ombri/crypto/drbg.h>
#include <ombri/crypto/rng.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

#include "../../fs/tests/exec_program.h"
#include "../../kernel/printk/internal.h"
#include "../../usr/crypto_proc_slots.h"

KTEST_INCBIN(crypto_proc_rng_a64, OMBRI_USR_DIR "/crypto_proc.a64.exec");

namespace {

exec_program::results last;

// Whether a record of the kernel log starts with text.
bool log_holds(const char *text)
{
	bool found = false;
	size_t len = strlen(text);
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	for (struct log_cursor c = log_oldest; c.seq != log_next.seq && !found; log_cursor_advance(&c)) {
		const struct log_record *rec = log_record_at(c.idx);
		found = rec->text_size >= len && !memcmp(log_record_text(rec), text, len);
	}
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);
	return found;
}

bool jitter_listed() { return crypto_has_alg("jitterentropy_rng", 0, 0); }

void generators_in_proc_crypto(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&last, "/crypto_proc.a64", crypto_proc_rng_a64, crypto_proc_rng_a64_end),
			0);
	KTEST_EXPECT_EQ(t, last.slot(CP_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(CP_BAD_LINES), 0);
	KTEST_EXPECT_EQ(t, last.slot(CP_STDRNG), 9);
	// 100 and 200 to 207.
	KTEST_EXPECT_EQ(t, last.slot(CP_STDRNG_PRIOS), 0x1ff);
	KTEST_EXPECT_EQ(t, last.slot(CP_ANSI), 0x1f);
	KTEST_EXPECT_EQ(t, last.slot(CP_DRBG_SEED0), 8);
	if (jitter_listed()) {
		pr_info("crypto_rng: jitterentropy_rng passed its health test\n");
		KTEST_EXPECT_EQ(t, last.slot(CP_JITTER), 0x1f);
	} else {
		pr_info("crypto_rng: jitterentropy_rng failed its health test\n");
		KTEST_EXPECT_EQ(t, last.slot(CP_JITTER), 0);
		KTEST_EXPECT(t, log_holds("jitterentropy: Initialization failed with host not compliant with requirements: "));
	}
}

void default_generator_megabyte(struct ktest *t)
{
	constexpr unsigned int len = 1 << 20;
	u8 *buf = (u8 *)vmalloc(len);
	KTEST_EXPECT(t, buf);
	if (!buf)
		return;
	memset(buf, 0, len);
	KTEST_EXPECT_EQ(t, crypto_get_default_rng(), 0);
	if (!crypto_default_rng) {
		vfree(buf);
		return;
	}
	KTEST_EXPECT(t, !strcmp(crypto_rng_driver_name(crypto_default_rng), "drbg_nopr_hmac_sha256"));
	struct drbg_state *drbg = drbg_of(crypto_default_rng);
	if (jitter_listed())
		KTEST_EXPECT(t, drbg->jent);
	else
		KTEST_EXPECT(t, log_holds("DRBG: Continuing without Jitter RNG"));
	size_t before = drbg->reseed_ctr;
	KTEST_EXPECT_EQ(t, crypto_rng_get_bytes(crypto_default_rng, buf, len), 0);
	KTEST_EXPECT_EQ(t, drbg->reseed_ctr, before + 16);
	// Every slice was written: no 64-byte run of zeros at any slice's end.
	static const u8 zeros[64] = {};
	for (unsigned int end = 1 << 16; end <= len; end += 1 << 16)
		KTEST_EXPECT(t, memcmp(buf + end - 64, zeros, 64));
	crypto_put_default_rng();
	vfree(buf);
}

const struct ktest_case crypto_rng_cases[] = {
	KTEST_CASE(generators_in_proc_crypto),
	KTEST_CASE(default_generator_megabyte),
	{},
};

} // namespace

KTEST_SUITE(crypto_rng, crypto_rng_cases);
