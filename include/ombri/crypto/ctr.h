/* Counter mode over a skcipher walk for drivers that keep a single-block fallback: the
 * transform's chunk size is the counter's width. */
#ifndef OMBRI_CRYPTO_CTR_H
#define OMBRI_CRYPTO_CTR_H

#include <ombri/bug.h>
#include <ombri/crypto/algapi.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/errno.h>

static inline int crypto_ctr_encrypt_walk(struct skcipher_request *req,
					  void (*fn)(struct crypto_skcipher *, const u8 *, u8 *))
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const unsigned int blocksize = crypto_skcipher_chunksize(tfm);
	u8 buf[32];
	struct skcipher_walk walk;
	int err;

	/* The counter is the IV; it must be a power of two no longer than the buffer. */
	if (WARN_ON_ONCE(!blocksize || (blocksize & (blocksize - 1)) || blocksize > sizeof(buf)))
		return -EINVAL;
	err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes > 0) {
		u8 *dst = (u8 *)walk.dst.virt.addr;
		const u8 *src = (const u8 *)walk.src.virt.addr;
		unsigned int nbytes = walk.nbytes;
		const bool tail = nbytes < walk.total;
		if (tail)
			nbytes = nbytes - nbytes % blocksize;
		unsigned int done = 0;
		while (done < nbytes) {
			const unsigned int bsize = nbytes - done < blocksize ? nbytes - done : blocksize;
			fn(tfm, (const u8 *)walk.iv, buf);
			crypto_xor_cpy(dst + done, src + done, buf, bsize);
			crypto_inc((u8 *)walk.iv, blocksize);
			done += bsize;
		}
		err = skcipher_walk_done(&walk, (int)(walk.nbytes - nbytes));
	}
	return err;
}

#endif
