// Report records: zeroed, strings cut to fit with their terminator, one attribute each.
#include "report.h"

#include <ombri/nlmsg.h>
#include <ombri/string.h>
#include <uapi/ombri/cryptouser.h>

namespace {

// Builds fixed-size records describing algorithms and appends each to a netlink message, passing
// nla_put's result back. Every function clears its record, fills it and puts it as one attribute.
// report_copy writes no terminator and relies on that clearing, so its destination must be zeroed
// and hold at least CRYPTO_MAX_NAME bytes.
void report_copy(char *dst, const char *src)
{
	size_t n = strnlen(src, CRYPTO_MAX_NAME - 1);
	memcpy(dst, src, n);
}

} // namespace

int crypto_report_hash_put(struct sk_buff *skb, const char *type, u32 blocksize, u32 digestsize)
{
	struct crypto_report_hash rhash;
	// The whole structure is copied into the message, so clearing it also keeps stale stack bytes
	// in padding or unused string tails from going out.
	memset(&rhash, 0, sizeof(rhash));
	report_copy(rhash.type, type);
	rhash.blocksize = blocksize;
	rhash.digestsize = digestsize;
	return nla_put(skb, CRYPTOCFGA_REPORT_HASH, sizeof(rhash), &rhash);
}

int crypto_report_blkcipher_put(struct sk_buff *skb, const char *type, const char *geniv, u32 blocksize,
				u32 min_keysize, u32 max_keysize, u32 ivsize)
{
	struct crypto_report_blkcipher rblkcipher;
	memset(&rblkcipher, 0, sizeof(rblkcipher));
	report_copy(rblkcipher.type, type);
	report_copy(rblkcipher.geniv, geniv);
	rblkcipher.blocksize = blocksize;
	rblkcipher.min_keysize = min_keysize;
	rblkcipher.max_keysize = max_keysize;
	rblkcipher.ivsize = ivsize;
	return nla_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, sizeof(rblkcipher), &rblkcipher);
}

int crypto_report_aead_put(struct sk_buff *skb, u32 blocksize, u32 maxauthsize, u32 ivsize)
{
	struct crypto_report_aead raead;
	memset(&raead, 0, sizeof(raead));
	report_copy(raead.type, "aead");
	report_copy(raead.geniv, "<none>");
	raead.blocksize = blocksize;
	raead.maxauthsize = maxauthsize;
	raead.ivsize = ivsize;
	return nla_put(skb, CRYPTOCFGA_REPORT_AEAD, sizeof(raead), &raead);
}

// The caller's attrtype decides which record the reader sees; the bytes differ only in the type
// string.
int crypto_report_type_put(struct sk_buff *skb, int attrtype, const char *type)
{
	// The four type-only records share one layout.
	struct crypto_report_comp rec;
	memset(&rec, 0, sizeof(rec));
	report_copy(rec.type, type);
	return nla_put(skb, attrtype, sizeof(rec), &rec);
}
