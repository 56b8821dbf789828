/* Bios: allocation from bio sets, references, completion with chaining, building,
 * splitting, cloning and advancing, and the per-partition accounting of drivers that take
 * bios directly. */
#ifndef OMBRI_BIO_H
#define OMBRI_BIO_H

#include <ombri/blk_types.h>
#include <ombri/gfp.h>
#include <ombri/mempool.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

/* Walks the data of a bio, queues bios on intrusive lists, and declares the calls that allocate,
   build and complete them. The walking macros copy bi_iter, fetch a piece through the bvec helpers
   and step the copy with bio_advance_iter, so the bio's own position stays put. The list helpers
   link bios through bi_next and keep head and tail null together, which adding and merging depend
   on; they take no lock, so users of a shared list serialise themselves. The inline allocators
   funnel into bio_alloc_bioset, and the error helpers store a status before they call bio_endio. */
struct iov_iter;
struct page;

#define BIO_POOL_SIZE 2
#define BIO_MAX_PAGES 256
#define BIO_INLINE_VECS 4
/* The two flags are separate bits, so one flags word can carry both. */
#define BIOSET_NEED_BVECS 1
#define BIOSET_NEED_RESCUER 2

/* A bio has a single bi_next, so it can sit on one list at a time. */
struct bio_list {
	struct bio *head;
	struct bio *tail;
};

struct bio_set {
	struct kmem_cache *bio_slab;
	unsigned int front_pad;
	mempool_t bio_pool;
	mempool_t bvec_pool;
	spinlock_t rescue_lock;
	struct bio_list rescue_list;
	struct work_struct rescue_work;
	struct workqueue_struct *rescue_workqueue;
};

/* Judged by bio_slab alone, so a set that was not set up must have that field null, as static or
   zeroed storage does. */
static inline bool bioset_initialized(const struct bio_set *bs) { return bs->bio_slab != nullptr; }

/* These four take the iterator apart from the bio, so that a walk can run on a copy of bi_iter. */
#define bio_iter_iovec(bio, iter) bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_sectors(bio) ((bio)->bi_iter.bi_size >> 9)
/* The first sector after the bio: 4096 bytes from sector 100 are 8 sectors, so the result is 108. */
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors(bio))
#define bio_data_dir(bio) (op_is_write(bio_op(bio)) ? 1 : 0)

/* Operations that carry no data move only the sector and the size when advanced. */
static inline bool bio_no_advance_iter(const struct bio *bio)
{
	unsigned op = bio_op(bio);
	return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME ||
	       op == REQ_OP_WRITE_ZEROES;
}

static inline bool bio_has_data(const struct bio *bio)
{
	unsigned op = bio_op(bio);
	/* REQ_OP_WRITE_SAME is not excluded here although bio_no_advance_iter lists it: such a bio
	   with a non-zero size counts as having data. */
	return bio && bio->bi_iter.bi_size && op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE &&
	       op != REQ_OP_WRITE_ZEROES;
}

static inline bool bio_mergeable(const struct bio *bio) { return !(bio->bi_opf & REQ_NOMERGE_FLAGS); }

static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	/* Whole 512-byte sectors only: 4096 bytes move the sector by 8, while a step of 256 bytes
	   leaves it where it is. */
	iter->bi_sector += bytes >> 9;
	/* The size of these operations need not match the vector table, so stepping through the
	   vectors could run off its end. The subtraction is unsigned, so bytes must not exceed
	   bi_size. */
	if (bio_no_advance_iter(bio))
		iter->bi_size -= bytes;
	else
		bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

/* Every single-page piece from the bio's current position on. */
#define __bio_for_each_segment(bvl, bio, iter, start) \
	for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1); \
	     bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

/* Every vector as stored, from the bio's current position on. */
#define bio_for_each_bvec(bvl, bio, iter) \
	for (iter = (bio)->bi_iter; (iter).bi_size && ((bvl = mp_bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1); \
	     bio_advance_iter((bio), &(iter), (bvl).bv_len))

/* Every vector the owner filled in, ignoring the position (never on a clone). */
#define bio_for_each_segment_all(bvl, bio, i) \
	for (i = 0; i < (bio)->bi_vcnt && ((bvl = &(bio)->bi_io_vec[i]), 1); i++)

static inline struct bio_vec *bio_first_bvec_all(struct bio *bio) { return bio->bi_io_vec; }
/* Needs bi_vcnt of at least 1; with 0 the index would fall before the table. Like the walk over
   all vectors, it ignores bi_iter. */
static inline struct bio_vec *bio_last_bvec_all(struct bio *bio) { return &bio->bi_io_vec[bio->bi_vcnt - 1]; }

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
#define BIO_EMPTY_LIST {nullptr, nullptr}
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
/* The step reads bi_next after the body has run, so the body must not free, requeue or pop the
   current bio. */
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)
/* Walks the whole chain, so the cost grows with the length of the list. */
static inline unsigned bio_list_size(const struct bio_list *bl)
{
	unsigned n = 0;
	for (struct bio *b = bl->head; b; b = b->bi_next)
		n++;
	return n;
}
/* Appends at the tail, which together with bio_list_pop gives first-in, first-out order. Whatever
   bi_next held is overwritten, so a chain must be added with bio_list_merge instead. */
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = bl->head;
	bl->head = bio;
	/* On an empty list the new head is also the last bio; without this the next bio_list_add would
	   overwrite head and lose it. */
	if (!bl->tail)
		bl->tail = bio;
}
/* Moves the chain of bl2 behind bl in constant time. bl2 itself is left unchanged and still points
   at the same bios, so reinitialise it before using it again. */
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->bi_next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}
static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2)
{
	/* With bl2 empty its tail is null, and going on would dereference it or lose the tail of bl. */
	if (!bl2->head)
		return;
	/* Puts bl2 in front and keeps both orders: bl holding C, D and bl2 holding A, B become A, B,
	   C, D. The tail of bl changes only if bl was empty. */
	if (bl->head)
		bl2->tail->bi_next = bl->head;
	else
		bl->tail = bl2->tail;
	bl->head = bl2->head;
}
static inline struct bio *bio_list_peek(struct bio_list *bl) { return bl->head; }
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bl->head->bi_next;
		/* bio_list_add decides by the tail, so a stale one would link the next bio behind the one
		   just removed and leave head null. */
		if (!bl->head)
			bl->tail = nullptr;
		/* Cuts the popped bio loose, so that its new owner does not drag the rest of the list
		   along. */
		bio->bi_next = nullptr;
	}
	return bio;
}
/* Detaches everything at once and returns the first bio, or null. The bios remain linked through
   bi_next, so the caller walks that chain or takes it apart. */
static inline struct bio *bio_list_get(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	bl->head = bl->tail = nullptr;
	return bio;
}

static inline void bio_cnt_set(struct bio *bio, unsigned int count)
{
	/* A count of 1 leaves the flags as they are. For other counts BIO_REFFED is set first, and the
	   barrier keeps other CPUs from seeing the new count before the flag. */
	if (count != 1) {
		bio->bi_flags |= (1 << BIO_REFFED);
		smp_mb();
	}
	atomic_set(&bio->__bi_cnt, (int)count);
}

extern struct bio_set fs_bio_set;

__BEGIN_DECLS
void bio_init(struct bio *bio, struct bio_vec *table, unsigned short max_vecs);
void bio_uninit(struct bio *bio);
void bio_reset(struct bio *bio);
struct bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs);
void bio_put(struct bio *bio);
void bio_get(struct bio *bio);
void bio_chain(struct bio *bio, struct bio *parent);
void bio_endio(struct bio *bio);
int submit_bio_wait(struct bio *bio);

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
bool __bio_try_merge_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off, bool *same_page);
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset);
int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter);
void bio_release_pages(struct bio *bio, bool mark_dirty);
void __bio_clone_fast(struct bio *bio, struct bio *bio_src);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_trim(struct bio *bio, int offset, int size);
void bio_advance(struct bio *bio, unsigned bytes);
void bio_truncate(struct bio *bio, unsigned new_size);
void zero_fill_bio_iter(struct bio *bio, struct bvec_iter iter);
void bio_copy_data_iter(struct bio *dst, struct bvec_iter *dst_iter, struct bio *src, struct bvec_iter *src_iter);
void bio_copy_data(struct bio *dst, struct bio *src);
void bio_list_copy_data(struct bio *dst, struct bio *src);
void bio_free_pages(struct bio *bio);

/* Bios over user and kernel buffers, for commands of a driver's own. */
struct rq_map_data;
struct iov_iter;
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, struct iov_iter *iter,
			      gfp_t gfp_mask);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_user_iov(struct request_queue *q, struct iov_iter *iter, gfp_t gfp_mask);
void bio_unmap_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);

void generic_start_io_acct(struct request_queue *q, int op, unsigned long sectors, struct hd_struct *part);
void generic_end_io_acct(struct request_queue *q, int op, struct hd_struct *part, unsigned long start_time);

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);
int bioset_init_from_src(struct bio_set *bs, struct bio_set *src);
int biovec_init_pool(mempool_t *pool, int pool_entries);
struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool);
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);

void bio_set_dev(struct bio *bio, struct block_device *bdev);
void bio_associate_blkg(struct bio *bio);
struct cgroup_subsys_state;
void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css);
void bio_associate_blkg_from_page(struct bio *bio, struct page *page);
void bio_clone_blkg_association(struct bio *dst, struct bio *src);
void bio_disassociate_blkg(struct bio *bio);

/* The names of an operation and of a bio's device, for messages. */
const char *bio_devname(struct bio *bio, char *buffer);
int init_bio(void);
__END_DECLS

static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
	/* Uses the shared fs_bio_set, whereas bio_kmalloc passes no set at all. */
	return bio_alloc_bioset(gfp_mask, nr_iovecs, &fs_bio_set);
}
static inline struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
	return bio_alloc_bioset(gfp_mask, nr_iovecs, nullptr);
}
/* The iterator goes by value, so zeroing starts at the current position and does not advance the
   bio. */
static inline void zero_fill_bio(struct bio *bio) { zero_fill_bio_iter(bio, bio->bi_iter); }
static inline void bio_io_error(struct bio *bio)
{
	/* Must precede bio_endio, because completion hands the bio back to its owner, who reads the
	   status and may free it. Do not touch the bio after either error helper returns. */
	bio->bi_status = BLK_STS_IOERR;
	bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio)
{
	bio->bi_status = BLK_STS_AGAIN;
	bio_endio(bio);
}

#endif
