/* What providers of algorithms see of the crypto API: front-end type records, registration,
 * templates with their instances and spawns, template attributes, the request queue, the
 * scatterlist cursor and the shared byte operations. */
#ifndef OMBRI_CRYPTO_ALGAPI_H
#define OMBRI_CRYPTO_ALGAPI_H

#include <ombri/crypto.h>
#include <ombri/list.h>
#include <ombri/rwsem.h>
#include <ombri/notifier.h>
#include <ombri/scatterlist.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

#define MAX_ALGAPI_BLOCKSIZE 160
#define MAX_ALGAPI_ALIGNMASK 63
#define MAX_CIPHER_BLOCKSIZE 16
#define MAX_CIPHER_ALIGNMASK 15

#define CRYPTO_MAX_ATTRS 32

enum {
	CRYPTO_MSG_ALG_REQUEST,
	CRYPTO_MSG_ALG_REGISTER,
	CRYPTO_MSG_ALG_LOADED,
};

enum {
	CRYPTOA_UNSPEC,
	CRYPTOA_ALG,
	CRYPTOA_TYPE,
	CRYPTOA_U32,
	__CRYPTOA_MAX,
};

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_u32 {
	u32 num;
};

/* Template attributes are netlink-style: a 16-bit length counting the 4-byte header, a
 * 16-bit type, then the payload. */
struct rtattr {
	unsigned short rta_len;
	unsigned short rta_type;
};
#define RTA_ALIGNTO 4U
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - (int)RTA_LENGTH(0))

struct crypto_instance;
struct seq_file;
struct sk_buff;

struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(struct crypto_alg *alg);
	int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
	int (*init_tfm)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	void (*free)(struct crypto_instance *inst);
	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	unsigned int tfmsize;
};

struct crypto_template {
	struct list_head list;
	struct hlist_head instances;
	struct module *module;
	struct crypto_instance *(*alloc)(struct rtattr **tb);
	void (*free)(struct crypto_instance *inst);
	int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	struct hlist_node list;
	void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_spawn {
	struct list_head list;
	struct crypto_alg *alg;
	struct crypto_instance *inst;
	const struct crypto_type *frontend;
	u32 mask;
};

struct crypto_queue {
	struct list_head list;
	struct list_head *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;
};

#define BLKCIPHER_STEP_PAGES 1
#define BLKCIPHER_STEP_BOUNCE 2
#define BLKCIPHER_STEP_COPY 4
#define BLKCIPHER_STEP_SEPARATE 8

struct blkcipher_walk {
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			u8 *page;
			u8 *addr;
		} virt;
	} src, dst;
	struct scatter_walk in;
	unsigned int nbytes;
	struct scatter_walk out;
	unsigned int total;
	void *page;
	u8 *buffer;
	u8 *iv;
	unsigned int ivsize;
	int flags;
	unsigned int walk_blocksize;
	unsigned int cipher_blocksize;
	unsigned int alignmask;
};

#define ABLKCIPHER_STEP_BOUNCE 1

struct ablkcipher_walk {
	struct {
		struct page *page;
		unsigned int offset;
	} src, dst;
	struct scatter_walk in;
	unsigned int nbytes;
	struct scatter_walk out;
	unsigned int total;
	struct list_head buffers;
	u8 *iv_buffer;
	u8 *iv;
	int flags;
	unsigned int blocksize;
};

struct crypto_aead;

__BEGIN_DECLS
extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_ablkcipher_type;

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize);
int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *aead, unsigned int blocksize);
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);

extern struct list_head crypto_alg_list CRYPTO_MINALIGN_ATTR;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;
extern struct list_head crypto_templates;

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
int crypto_probing_notify(unsigned long val, void *v);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);

int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);
void crypto_alg_tested(const char *name, int err);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

int crypto_register_template(struct crypto_template *tmpl);
int crypto_register_templates(struct crypto_template *tmpls, int count);
void crypto_unregister_template(struct crypto_template *tmpl);
void crypto_unregister_templates(struct crypto_template *tmpls, int count);
struct crypto_template *crypto_lookup_template(const char *name);
int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_instance *inst);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst, u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
		       const struct crypto_type *frontend);
int crypto_grab_spawn(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend, u32 type, u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);
int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg);
void *crypto_alloc_instance(const char *name, struct crypto_alg *alg, unsigned int head);
unsigned int crypto_alg_extsize(struct crypto_alg *alg);
int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);

void crypto_inc(u8 *a, unsigned int size);
void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size);
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len);

/* The test entry the manager exports; self-tests are off, so every answer is 0. */
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
__END_DECLS

static inline struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	return crypto_attr_alg2(rta, nullptr, type, mask);
}
static inline struct crypto_alg *crypto_get_attr_alg(struct rtattr **tb, u32 type, u32 mask)
{
	return crypto_attr_alg(tb[1], type, mask);
}
/* The inner mask of a template whose caller forbids asynchronous algorithms. */
static inline u32 crypto_requires_sync(u32 type, u32 mask) { return (type ^ CRYPTO_ALG_ASYNC) & mask & CRYPTO_ALG_ASYNC; }
static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
				       struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
	walk->flags = 0;
}
static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
					struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
	walk->flags = 0;
	INIT_LIST_HEAD(&walk->buffers);
}
static inline void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	if (unlikely(!list_empty(&walk->buffers)))
		__ablkcipher_walk_complete(walk);
}
static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
	unsigned long mask = crypto_tfm_alg_alignmask(tfm);
	return (void *)(((unsigned long)crypto_tfm_ctx(tfm) + mask) & ~mask);
}
static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
	return (struct crypto_instance *)tfm->__crt_alg;
}
static inline void crypto_set_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst) { spawn->inst = inst; }
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
	return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}

static inline unsigned int crypto_queue_len(struct crypto_queue *queue) { return queue->qlen; }
static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
	return queue->backlog == &queue->list ? nullptr
					      : container_of(queue->backlog, struct crypto_async_request, list);
}

static inline void crypto_xor(u8 *dst, const u8 *src, unsigned int size) { __crypto_xor(dst, dst, src, size); }
static inline void crypto_xor_cpy(u8 *dst, const u8 *src1, const u8 *src2, unsigned int size)
{
	__crypto_xor(dst, src1, src2, size);
}
static inline int crypto_memneq(const void *a, const void *b, size_t size) { return __crypto_memneq(a, b, size) != 0UL ? 1 : 0; }

/* The cursor: pages are always mapped here, so mapping is address arithmetic. */
static inline void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}
static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = (unsigned int)(PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1)));
	return len_this_page > len ? len : len_this_page;
}
static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
	unsigned int len = scatterwalk_pagelen(walk);
	return nbytes > len ? len : nbytes;
}
static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }
static inline bool scatterwalk_aligned(struct scatter_walk *walk, unsigned int alignmask)
{
	return !(walk->offset & alignmask);
}
static inline struct page *scatterwalk_page(struct scatter_walk *walk)
{
	return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}
static inline void *scatterwalk_map(struct scatter_walk *walk)
{
	return (u8 *)page_address(scatterwalk_page(walk)) + (walk->offset & (PAGE_SIZE - 1));
}
static inline void scatterwalk_unmap(void *vaddr) {}
void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more);
static inline void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	if (!more || walk->offset >= walk->sg->offset + walk->sg->length || !(walk->offset & (PAGE_SIZE - 1)))
		scatterwalk_pagedone(walk, out, (unsigned int)more);
}
static inline void scatterwalk_crypto_chain(struct scatterlist *head, struct scatterlist *sg, int num)
{
	if (sg)
		sg_chain(head, (unsigned int)num, sg);
	else
		sg_mark_end(head);
}

#endif
