// What the encryption suites share: volumes made by mkfs.ext4 -O encrypt, and OpenSSL's
// HKDF-SHA512 with fscrypt's all-zero salt (called on the test's own thread: OpenSSL's
// per-thread state would outlive a kernel task's).
#pragma once

#include "../../ext4/tests/ext4_fixture.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>
#include <vector>

namespace fscrypt_test {

inline std::string encrypt_image(const char *name, const char *extra = "")
{
	std::string img = ext4_test::ext4_scratch(name);
	auto made = ext4_test::sh(std::string("mkfs.ext4 -q -F -b 4096 -O encrypt ") + img + " 32M" + extra + " 2>&1");
	EXPECT_EQ(made.status, 0) << made.out;
	return img;
}

// `info` is the whole info string ("fscrypt\0", the context byte and what follows).
inline std::vector<u8> openssl_hkdf(const std::vector<u8> &ikm, const std::vector<u8> &info, size_t len)
{
	std::vector<u8> salt(64, 0), out(len);
	EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
	EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char *)"SHA512", 0),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void *)ikm.data(), ikm.size()),
		OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, (void *)info.data(), info.size()),
		OSSL_PARAM_END};
	EXPECT_EQ(EVP_KDF_derive(kctx, out.data(), out.size(), params), 1);
	EVP_KDF_CTX_free(kctx);
	EVP_KDF_free(kdf);
	return out;
}

} // namespace fscrypt_test
