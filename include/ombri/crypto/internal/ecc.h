/* Elliptic-curve arithmetic over NIST P-192 and P-256 on multi-word integers of 64-bit
 * digits, least significant digit first; byte strings exchanged with users are big-endian. */
#ifndef OMBRI_CRYPTO_INTERNAL_ECC_H
#define OMBRI_CRYPTO_INTERNAL_ECC_H

#include <ombri/types.h>

/* Numbers travel as bare u64 arrays beside a separate ndigits count, so a pointer alone says
   nothing of its length and caller and callee must agree on it. The private-key calls name their
   curve by one of the two ids; the point calls that need a curve take a struct ecc_curve instead,
   which ecc_get_curve looks up from an id. */
#define ECC_CURVE_NIST_P192 0x0001
#define ECC_CURVE_NIST_P256 0x0002
/* In bytes this is 8 * 8 = 64; P-256 fills 4 digits and P-192 fills 3. */
#define ECC_MAX_DIGITS 8
/* A digit count shifted left by this gives bytes: 4 << 3 = 32 for P-256, 3 << 3 = 24 for P-192. */
#define ECC_DIGITS_TO_BYTES_SHIFT 3

/* Holds pointers, not digits: whoever builds a point provides both arrays, and they must outlive
   it. */
struct ecc_point {
	u64 *x;
	u64 *y;
	u8 ndigits;
};

struct ecc_curve {
	const char *name;
	struct ecc_point g;
	const u64 *p;
	const u64 *n;
	const u64 *a;
	const u64 *b;
};

__BEGIN_DECLS
const struct ecc_curve *ecc_get_curve(unsigned int curve_id);
bool vli_is_zero(const u64 *vli, unsigned int ndigits);
void vli_from_be64(u64 *dest, const void *src, unsigned int ndigits);
void vli_from_le64(u64 *dest, const void *src, unsigned int ndigits);
int vli_cmp(const u64 *left, const u64 *right, unsigned int ndigits);
u64 vli_sub(u64 *result, const u64 *left, const u64 *right, unsigned int ndigits);
void vli_mod_mult_slow(u64 *result, const u64 *left, const u64 *right, const u64 *mod, unsigned int ndigits);
void vli_mod_inv(u64 *result, const u64 *input, const u64 *mod, unsigned int ndigits);
void ecc_point_mult_shamir(const struct ecc_point *result, const u64 *u1, const struct ecc_point *p,
			   const u64 *u2, const struct ecc_point *q, const struct ecc_curve *curve);
int ecc_is_key_valid(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
		     unsigned int private_key_len);
int ecc_gen_privkey(unsigned int curve_id, unsigned int ndigits, u64 *privkey);
int ecc_make_pub_key(unsigned int curve_id, unsigned int ndigits, const u64 *private_key, u64 *public_key);
int ecc_is_pubkey_valid_partial(const struct ecc_curve *curve, struct ecc_point *pk);
int crypto_ecdh_shared_secret(unsigned int curve_id, unsigned int ndigits, const u64 *private_key,
			      const u64 *public_key, u64 *secret);
__END_DECLS

#endif
