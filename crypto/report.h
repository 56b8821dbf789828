/* The report records each front-end type puts on a netlink message. */
#ifndef CRYPTO_REPORT_H
#define CRYPTO_REPORT_H

#include <ombri/types.h>
#include <ombri/compiler.h>

struct sk_buff;

__BEGIN_DECLS
int crypto_report_hash_put(struct sk_buff *skb, const char *type, u32 blocksize, u32 digestsize);
int crypto_report_blkcipher_put(struct sk_buff *skb, const char *type, const char *geniv, u32 blocksize,
				u32 min_keysize, u32 max_keysize, u32 ivsize);
int crypto_report_aead_put(struct sk_buff *skb, u32 blocksize, u32 maxauthsize, u32 ivsize);
/* The records that carry only their type string. */
int crypto_report_type_put(struct sk_buff *skb, int attrtype, const char *type);
__END_DECLS

#endif
