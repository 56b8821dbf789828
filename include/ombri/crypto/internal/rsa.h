/* RSA keys as the PKCS#1 parsers find them: big-endian integers pointing into the caller's
 * DER buffer, with their sizes. Callers pass the record zeroed; what a key lacks stays 0. */
#ifndef OMBRI_CRYPTO_INTERNAL_RSA_H
#define OMBRI_CRYPTO_INTERNAL_RSA_H

#include <ombri/types.h>

struct rsa_key {
	const u8 *n;
	const u8 *e;
	const u8 *d;
	const u8 *p;
	const u8 *q;
	const u8 *dp;
	const u8 *dq;
	const u8 *qinv;
	size_t n_sz;
	size_t e_sz;
	size_t d_sz;
	size_t p_sz;
	size_t q_sz;
	size_t dp_sz;
	size_t dq_sz;
	size_t qinv_sz;
};

__BEGIN_DECLS
int rsa_parse_pub_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len);
int rsa_parse_priv_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len);
int rsa_init(void);
void rsa_exit(void);
int pkcs1pad_module_init(void);
void pkcs1pad_module_exit(void);
__END_DECLS

#endif
