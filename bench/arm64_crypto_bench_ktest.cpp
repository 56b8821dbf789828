// Guest instructions under icount, one run: SHA-256 of 4 KiB with the SHA-2 instructions,
// OpenSSL's NEON transform and its scalar one, against "sha256-generic"; and AES of 4 KiB
// a block at a time through "aes-ce" and "aes-arm64" against "aes-generic"; and "gcm(aes)"
// sealing 4 KiB over "ctr-aes-ce" against gcm_base(ctr(aes-generic),ghash-generic). Each row
// is per byte, with the generic code's count over ours.
//   python3 tools/qemu-run --image build/image/Image-test --ktest arm64_crypto_bench --smp 1 --icount
#include <ombri/crypto.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"

namespace {

constexpr unsigned int kBytes = 4096;
constexpr int kRounds = 8;

// Counted with interrupts on: masking them would send the drivers to their fallbacks.
template <typename F> u64 count(F fn)
{
	u64 before = pmu_instructions();
	for (int i = 0; i < kRounds; i++)
		fn();
	return (pmu_instructions() - before) / kRounds;
}

void row(const char *what, u64 ours, u64 peer)
{
	// Hundredths of an instruction per byte, and the ratio peer / ours.
	printk("bench-row\t%s per byte over 4 KiB\t%llu.%02llu insns\t%llu.%02llu insns\t%llu.%02llu\n", what,
	       (unsigned long long)(ours / kBytes), (unsigned long long)(ours * 100 / kBytes % 100),
	       (unsigned long long)(peer / kBytes), (unsigned long long)(peer * 100 / kBytes % 100),
	       (unsigned long long)(ours ? peer / ours : 0), (unsigned long long)(ours ? peer * 100 / ours % 100 : 0));
}

u64 digest_count(struct ktest *t, const char *driver, const u8 *data, u8 *out)
{
	struct crypto_shash *tfm = crypto_alloc_shash(driver, 0, 0);
	KTEST_EXPECT(t, !IS_ERR(tfm));
	if (IS_ERR(tfm))
		return 0;
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	u64 n = count([&] { crypto_shash_digest(desc, data, kBytes, out); });
	crypto_free_shash(tfm);
	return n;
}

u64 cipher_count(struct ktest *t, const char *driver, const u8 *data, u8 *out)
{
	struct crypto_cipher *tfm = crypto_alloc_cipher(driver, 0, 0);
	KTEST_EXPECT(t, !IS_ERR(tfm));
	if (IS_ERR(tfm))
		return 0;
	static const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	KTEST_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 16), 0);
	u64 n = count([&] {
		for (unsigned int i = 0; i < kBytes; i += 16)
			crypto_cipher_encrypt_one(tfm, out + i, data + i);
	});
	crypto_free_cipher(tfm);
	return n;
}

// One synchronous GCM seal of the 4 KiB in place, the tag behind it, on the driver given.
u64 gcm_count(struct ktest *t, const char *driver, u8 *buf, const char *expect_driver)
{
	struct crypto_aead *tfm = crypto_alloc_aead(driver, 0, CRYPTO_ALG_ASYNC);
	KTEST_EXPECT(t, !IS_ERR(tfm));
	if (IS_ERR(tfm))
		return 0;
	if (strcmp(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), expect_driver))
		ktest_fail(t, __FILE__, __LINE__, "%s is %s", driver, crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)));
	static const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	KTEST_EXPECT_EQ(t, crypto_aead_setkey(tfm, key, 16), 0);
	struct aead_request *req = (struct aead_request *)kzalloc(sizeof(*req) + crypto_aead_reqsize(tfm), GFP_KERNEL);
	KTEST_EXPECT(t, req);
	if (!req) {
		crypto_free_aead(tfm);
		return 0;
	}
	struct scatterlist sg;
	sg_init_one(&sg, buf, kBytes + 16);
	u8 iv[12] = {};
	aead_request_set_tfm(req, tfm);
	aead_request_set_callback(req, 0, nullptr, nullptr);
	aead_request_set_ad(req, 0);
	u64 n = count([&] {
		for (unsigned int i = 0; i < kBytes; i++)
			buf[i] = (u8)(i * 7 + 3);
		aead_request_set_crypt(req, &sg, &sg, kBytes, iv);
		KTEST_EXPECT_EQ(t, crypto_aead_encrypt(req), 0);
	});
	kfree(req);
	crypto_free_aead(tfm);
	return n;
}

void sha256_and_aes_per_byte(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	u8 *data = (u8 *)kmalloc(3 * kBytes, GFP_KERNEL);
	KTEST_EXPECT(t, data);
	if (!data)
		return;
	for (unsigned int i = 0; i < kBytes; i++)
		data[i] = (u8)(i * 7 + 3);
	u8 *out = data + kBytes, *want = data + 2 * kBytes;
	pmu_cpu_pin pin;
	pmu_count_instructions();

	const u64 generic = digest_count(t, "sha256-generic", data, want);
	static const char *const sha_drivers[] = {"sha256-ce", "sha256-arm64-neon", "sha256-arm64"};
	for (const char *driver : sha_drivers) {
		const u64 ours = digest_count(t, driver, data, out);
		if (memcmp(out, want, 32))
			ktest_fail(t, __FILE__, __LINE__, "%s: digest differs from sha256-generic", driver);
		char what[64];
		snprintf(what, sizeof(what), "%s vs sha256-generic", driver);
		row(what, ours, generic);
	}
	const u64 aes_generic = cipher_count(t, "aes-generic", data, want);
	static const char *const aes_drivers[] = {"aes-ce", "aes-arm64"};
	for (const char *driver : aes_drivers) {
		const u64 ours = cipher_count(t, driver, data, out);
		if (memcmp(out, want, kBytes))
			ktest_fail(t, __FILE__, __LINE__, "%s: blocks differ from aes-generic", driver);
		char what[64];
		snprintf(what, sizeof(what), "%s single blocks vs aes-generic", driver);
		row(what, ours, aes_generic);
	}
	kfree(data);
	u8 *sealed = (u8 *)kmalloc(2 * (kBytes + 16), GFP_KERNEL);
	KTEST_EXPECT(t, sealed);
	if (!sealed)
		return;
	// The user's name first: once the generic instance exists, it answers to "gcm(aes)" too.
	const u64 gcm_ours = gcm_count(t, "gcm(aes)", sealed, "gcm_base(ctr-aes-ce,ghash-generic)");
	const u64 gcm_generic = gcm_count(t, "gcm_base(ctr(aes-generic),ghash-generic)", sealed + kBytes + 16,
					  "gcm_base(ctr(aes-generic),ghash-generic)");
	if (memcmp(sealed, sealed + kBytes + 16, kBytes + 16))
		ktest_fail(t, __FILE__, __LINE__, "gcm(aes) over ctr-aes-ce differs from the generic GCM");
	row("gcm(aes) over ctr-aes-ce vs gcm_base(ctr(aes-generic),ghash-generic)", gcm_ours, gcm_generic);
	kfree(sealed);
}

const struct ktest_case arm64_crypto_bench_cases[] = {
	KTEST_CASE(sha256_and_aes_per_byte),
	{},
};

} // namespace

KTEST_SUITE(arm64_crypto_bench, arm64_crypto_bench_cases);
