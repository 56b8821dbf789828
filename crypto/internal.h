/* Inside the crypto API: larvals, the registry's own steps and the start-up table. */
#ifndef CRYPTO_INTERNAL_H
#define CRYPTO_INTERNAL_H

#include <ombri/crypto/algapi.h>
#include <ombri/scatterlist.h>
#include <ombri/completion.h>

/* A placeholder in the algorithm list: a lookup waiting for the manager to build what it
 * asked for (empty driver name), or a registration waiting for its test verdict. */
struct crypto_larval {
	struct crypto_alg alg;
	struct crypto_alg *result_alg;
	struct completion completion;
	u32 mask;
};

/* A list of algorithm records: walks form the head into a record, so it has a record's
 * alignment. */
#define CRYPTO_ALG_LIST_HEAD(name) struct list_head name CRYPTO_MINALIGN_ATTR = LIST_HEAD_INIT(name)

/* A name copied into a 128-byte name buffer, cut to 127 characters. */
static inline void crypto_copy_name(char *dst, const char *src)
{
	size_t n = strnlen(src, CRYPTO_MAX_ALG_NAME - 1);
	memcpy(dst, src, n);
	dst[n] = 0;
}

/* Of an aligned address p and a length n: p, or the start of the page holding p + n - 1,
 * whichever is later, so that n bytes there do not straddle a page. The walks keep their
 * block-sized spots in their buffers this way. */
static inline u8 *crypto_walk_spot(u8 *start, unsigned int len)
{
	u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & PAGE_MASK);
	return start > end_page ? start : end_page;
}

/* A walk's step straight from the pages, for the skcipher and blkcipher walks alike: the
 * pages and offsets of both cursors, and unless the walk hands out pages, the mapped
 * source and (where it differs) destination. */
template <typename W> int crypto_walk_fast_step(W *walk, int pages_flag, int separate_flag)
{
	struct page *src_page = scatterwalk_page(&walk->in), *dst_page = scatterwalk_page(&walk->out);
	unsigned long src_off = walk->in.offset & (PAGE_SIZE - 1), dst_off = walk->out.offset & (PAGE_SIZE - 1);
	walk->src.phys.page = src_page;
	walk->src.phys.offset = src_off;
	walk->dst.phys.page = dst_page;
	walk->dst.phys.offset = dst_off;
	if (walk->flags & pages_flag)
		return 0;
	bool diff = src_off != dst_off || src_page != dst_page;
	walk->src.virt.addr = (decltype(walk->src.virt.addr))scatterwalk_map(&walk->in);
	walk->dst.virt.page = walk->src.virt.page;
	walk->dst.virt.addr = walk->src.virt.addr;
	if (diff) {
		walk->flags |= separate_flag;
		walk->dst.virt.addr = (decltype(walk->dst.virt.addr))scatterwalk_map(&walk->out);
	}
	return 0;
}

/* Registration of an array: in order, and on the first failure the ones before it are
 * unregistered again, last first. */
template <typename T, typename Reg, typename Unreg> int crypto_register_array(T *algs, int count, Reg reg, Unreg unreg)
{
	int i, ret = 0;
	for (i = 0; i < count; i++) {
		ret = reg(&algs[i]);
		if (ret)
			break;
	}
	if (ret)
		for (--i; i >= 0; --i)
			unreg(&algs[i]);
	return ret;
}

/* A three-entry view for the AEAD templates: len bytes at head, then the data of src past
 * its first skip bytes. */
static inline struct scatterlist *crypto_aead_view(struct scatterlist view[3], void *head, unsigned int len,
						   struct scatterlist *src, unsigned int skip)
{
	sg_init_table(view, 3);
	sg_set_buf(view, head, len);
	struct scatterlist *sg = scatterwalk_ffwd(view + 1, src, skip);
	if (sg != view + 1)
		sg_chain(view, 2, sg);
	return view;
}

static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_test_larval(const struct crypto_larval *larval)
{
	return larval->alg.cra_driver_name[0];
}

__BEGIN_DECLS
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
void crypto_alg_mark_dying(struct crypto_alg *alg);
unsigned int crypto_alg_extsize(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);

/* Set-up of the two typeless kinds (cipher.cpp, compress.cpp). */
int crypto_init_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);

/* Start-up: the subsystem's steps, run in this table's order at each level. */
enum crypto_startup_level {
	CRYPTO_STARTUP_ARCH,
	CRYPTO_STARTUP_SUBSYS,
	CRYPTO_STARTUP_DEVICE,
};
struct crypto_startup_step {
	enum crypto_startup_level level;
	const char *name;
	int (*run)(void);
};
extern const struct crypto_startup_step crypto_startup_table[];
extern const unsigned int crypto_startup_steps;
int crypto_startup_run(enum crypto_startup_level level);

int cryptomgr_init(void);
int crypto_null_mod_init(void);
int crc32c_mod_init(void);
int crc32_mod_init(void);
int deflate_mod_init(void);
int lzo_mod_init(void);
int lzorle_mod_init(void);
int lz4_mod_init(void);
int zstd_mod_init(void);
int crypto_proc_init(void);
int libcrc32c_mod_init(void);
int crypto_cmac_module_init(void);
int hmac_module_init(void);
int crypto_xcbc_module_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha256_generic_mod_init(void);
int sha512_generic_mod_init(void);
int blake2b_mod_init(void);
int crypto_ecb_module_init(void);
int crypto_cbc_module_init(void);
int crypto_cts_module_init(void);
int xts_module_init(void);
int crypto_ctr_module_init(void);
int adiantum_module_init(void);
int nhpoly1305_mod_init(void);
int des_generic_mod_init(void);
int aes_generic_mod_init(void);
int chacha_generic_mod_init(void);
int poly1305_mod_init(void);
int crypto_authenc_module_init(void);
int ghash_mod_init(void);
int essiv_module_init(void);
int prng_mod_init(void);
int drbg_init(void);
int jent_mod_init(void);
int seqiv_module_init(void);
int echainiv_module_init(void);
int crypto_authenc_esn_module_init(void);
int chacha20poly1305_module_init(void);
int crypto_gcm_module_init(void);
int crypto_ccm_module_init(void);
__END_DECLS

#endif
