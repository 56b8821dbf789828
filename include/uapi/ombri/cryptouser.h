/* The crypto API's per-type report records, each carried as one netlink attribute. */
#ifndef _UAPI_OMBRI_CRYPTOUSER_H
#define _UAPI_OMBRI_CRYPTOUSER_H

#include <uapi/ombri/types.h>

/* Defines fixed-size records that describe one algorithm to user space, paired with the attribute
   number under which each travels. The records start with the same 64-byte type name, and sizes
   and limits follow where the kind has some. */
#define CRYPTO_MAX_NAME 64

/* Attribute types of the records. */
#define CRYPTOCFGA_REPORT_HASH 3
#define CRYPTOCFGA_REPORT_BLKCIPHER 4
#define CRYPTOCFGA_REPORT_AEAD 5
#define CRYPTOCFGA_REPORT_COMPRESS 6
#define CRYPTOCFGA_REPORT_RNG 7
/* Value 8 is not used here, so the numbers jump from 7 to 9; they are ABI and must not be closed
   up. */
#define CRYPTOCFGA_REPORT_AKCIPHER 9
#define CRYPTOCFGA_REPORT_KPP 10
#define CRYPTOCFGA_REPORT_ACOMP 11

struct crypto_report_hash {
	char type[CRYPTO_MAX_NAME];
	__u32 blocksize;
	__u32 digestsize;
};

struct crypto_report_blkcipher {
	char type[CRYPTO_MAX_NAME];
	char geniv[CRYPTO_MAX_NAME];
	__u32 blocksize;
	__u32 min_keysize;
	__u32 max_keysize;
	__u32 ivsize;
};

struct crypto_report_aead {
	char type[CRYPTO_MAX_NAME];
	char geniv[CRYPTO_MAX_NAME];
	__u32 blocksize;
	__u32 maxauthsize;
	__u32 ivsize;
};

struct crypto_report_comp {
	char type[CRYPTO_MAX_NAME];
};

struct crypto_report_rng {
	char type[CRYPTO_MAX_NAME];
	__u32 seedsize;
};

struct crypto_report_akcipher {
	char type[CRYPTO_MAX_NAME];
};

struct crypto_report_kpp {
	char type[CRYPTO_MAX_NAME];
};

struct crypto_report_acomp {
	char type[CRYPTO_MAX_NAME];
};

#ifdef __cplusplus
/* Two __u32 after one 64-byte name give 72. A changed size would alter the attribute length user
   space sees. */
static_assert(sizeof(struct crypto_report_hash) == 72);
static_assert(sizeof(struct crypto_report_blkcipher) == 144);
static_assert(sizeof(struct crypto_report_aead) == 140);
static_assert(sizeof(struct crypto_report_rng) == 68);
#endif

#endif
