/* The "ecdh" key agreement's packed secret: a kpp_secret header, the curve and the private
 * key (none: generate one). */
#ifndef OMBRI_CRYPTO_ECDH_H
#define OMBRI_CRYPTO_ECDH_H

#include <ombri/crypto/kpp.h>
#include <ombri/crypto/internal/ecc.h>

#define CRYPTO_KPP_SECRET_TYPE_ECDH 2

struct ecdh {
	unsigned short curve_id;
	char *key;
	unsigned short key_size;
};

__BEGIN_DECLS
unsigned int crypto_ecdh_key_len(const struct ecdh *params);
int crypto_ecdh_encode_key(char *buf, unsigned int len, const struct ecdh *p);
int crypto_ecdh_decode_key(const char *buf, unsigned int len, struct ecdh *p);
int ecdh_kpp_register(void);
void ecdh_kpp_unregister(void);
__END_DECLS

#endif
