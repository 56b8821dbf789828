// The crypto API's start-up. The manager listens before anything registers, and the
// registrations run in the kernel's fixed order of algorithms (users that look a name up
// early depend on it); the build links files in no meaningful order, so every step is a row
// of this table and each level's initcall runs its rows in order. A failing step leaves its
// algorithms absent and boot goes on.
#include "internal.h"

#include <ombri/crypto/cryptd.h>
#include <ombri/crypto/ecdh.h>
#include <ombri/crypto/internal/rsa.h>
#include <ombri/crypto/internal/arm64_algs.h>
#include <ombri/init.h>
#include <ombri/keys/asymmetric-parser.h>
#include <ombri/keys/asymmetric-type.h>
#include <ombri/printk.h>

const struct crypto_startup_step crypto_startup_table[] = {
	{CRYPTO_STARTUP_ARCH, "cryptomgr_init", cryptomgr_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_proc_init", crypto_proc_init},
	{CRYPTO_STARTUP_SUBSYS, "seqiv_module_init", seqiv_module_init},
	{CRYPTO_STARTUP_SUBSYS, "echainiv_module_init", echainiv_module_init},
	{CRYPTO_STARTUP_SUBSYS, "rsa_init", rsa_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_cmac_module_init", crypto_cmac_module_init},
	{CRYPTO_STARTUP_SUBSYS, "hmac_module_init", hmac_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_xcbc_module_init", crypto_xcbc_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_null_mod_init", crypto_null_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "md5_mod_init", md5_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "sha1_generic_mod_init", sha1_generic_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "sha256_generic_mod_init", sha256_generic_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "sha512_generic_mod_init", sha512_generic_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "blake2b_mod_init", blake2b_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_ecb_module_init", crypto_ecb_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_cbc_module_init", crypto_cbc_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_cts_module_init", crypto_cts_module_init},
	{CRYPTO_STARTUP_SUBSYS, "xts_module_init", xts_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_ctr_module_init", crypto_ctr_module_init},
	{CRYPTO_STARTUP_SUBSYS, "adiantum_module_init", adiantum_module_init},
	{CRYPTO_STARTUP_SUBSYS, "nhpoly1305_mod_init", nhpoly1305_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_gcm_module_init", crypto_gcm_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_ccm_module_init", crypto_ccm_module_init},
	{CRYPTO_STARTUP_SUBSYS, "chacha20poly1305_module_init", chacha20poly1305_module_init},
	{CRYPTO_STARTUP_SUBSYS, "cryptd_init", cryptd_init},
	{CRYPTO_STARTUP_SUBSYS, "des_generic_mod_init", des_generic_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "aes_generic_mod_init", aes_generic_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "chacha_generic_mod_init", chacha_generic_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "poly1305_mod_init", poly1305_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "deflate_mod_init", deflate_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "crc32c_mod_init", crc32c_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "crc32_mod_init", crc32_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_authenc_module_init", crypto_authenc_module_init},
	{CRYPTO_STARTUP_SUBSYS, "crypto_authenc_esn_module_init", crypto_authenc_esn_module_init},
	{CRYPTO_STARTUP_SUBSYS, "lzo_mod_init", lzo_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "lzorle_mod_init", lzorle_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "lz4_mod_init", lz4_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "prng_mod_init", prng_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "drbg_init", drbg_init},
	{CRYPTO_STARTUP_SUBSYS, "ghash_mod_init", ghash_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "zstd_mod_init", zstd_mod_init},
	{CRYPTO_STARTUP_SUBSYS, "essiv_module_init", essiv_module_init},
	{CRYPTO_STARTUP_SUBSYS, "ecdh_kpp_register", ecdh_kpp_register},
	{CRYPTO_STARTUP_DEVICE, "libcrc32c_mod_init", libcrc32c_mod_init},
#ifdef OMBRI_IMAGE
	// The arm64 drivers. The host port runs their steps only where a test asks for them,
	// so that elsewhere its lookups stay on the portable algorithms the host tests hold to
	// their peers.
	{CRYPTO_STARTUP_DEVICE, "cpu_feature_match_SHA1_init", cpu_feature_match_SHA1_init},
	{CRYPTO_STARTUP_DEVICE, "cpu_feature_match_SHA2_init", cpu_feature_match_SHA2_init},
	{CRYPTO_STARTUP_DEVICE, "cpu_feature_match_AES_init", cpu_feature_match_AES_init},
	{CRYPTO_STARTUP_DEVICE, "aesce_glue_init", aesce_glue_init},
	{CRYPTO_STARTUP_DEVICE, "sha256_arm64_mod_init", sha256_arm64_mod_init},
	{CRYPTO_STARTUP_DEVICE, "aes_arm64_cipher_mod_init", aes_arm64_cipher_mod_init},
#endif
	{CRYPTO_STARTUP_DEVICE, "jent_mod_init", jent_mod_init},
	{CRYPTO_STARTUP_DEVICE, "asym_type_init", asym_type_init},
	{CRYPTO_STARTUP_DEVICE, "x509_parser_init", x509_parser_init},
};
const unsigned int crypto_startup_steps = sizeof(crypto_startup_table) / sizeof(crypto_startup_table[0]);

int crypto_startup_run(enum crypto_startup_level level)
{
	int ret = 0;
	for (unsigned int i = 0; i < crypto_startup_steps; i++) {
		const struct crypto_startup_step *step = &crypto_startup_table[i];
		if (step->level != level)
			continue;
		int err = step->run();
		if (err) {
			pr_debug("crypto: %s returned %d\n", step->name, err);
			ret = err;
		}
	}
	return ret;
}

namespace {
int crypto_startup_arch(void) { return crypto_startup_run(CRYPTO_STARTUP_ARCH); }
int crypto_startup_subsys(void) { return crypto_startup_run(CRYPTO_STARTUP_SUBSYS); }
int crypto_startup_device(void) { return crypto_startup_run(CRYPTO_STARTUP_DEVICE); }
} // namespace

arch_initcall(crypto_startup_arch);
subsys_initcall(crypto_startup_subsys);
device_initcall(crypto_startup_device);
