/* I/O vector iterators: one cursor over user buffers, kernel buffers, pieces of pages or a
 * sink, so that file systems, the page cache and drivers copy without knowing which. */
#ifndef OMBRI_UIO_H
#define OMBRI_UIO_H

#include <ombri/types.h>
#include <ombri/bvec.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <asm/page.h>
#include <uapi/ombri/uio.h>

// Declares one cursor whose `type` word holds both a memory kind and a direction, the kind telling
// which member of its first union is in use. A caller sets the cursor up with an init or import
// function and then hands the same cursor to the copy, zero, checksum and page functions. The
// inline helpers decode `type` or adjust `count` without touching the segments.
struct page;
struct pipe_inode_info;

struct kvec {
	void *iov_base; /* same layout as struct iovec */
	size_t iov_len;
};
// Only the total size is compared, so swapping the two members of kvec would still compile; their
// order has to be kept equal to iovec's by hand.
static_assert(sizeof(struct kvec) == sizeof(struct iovec), "one walk serves both");

// Each kind is a separate bit from 4 upwards, leaving the low bits free for the direction:
// ITER_IOVEC | WRITE is 4 | 1 = 5.
enum iter_type {
	ITER_IOVEC = 4,
	ITER_KVEC = 8,
	ITER_BVEC = 16,
	ITER_PIPE = 32,
	ITER_DISCARD = 64,
};

#ifndef READ
#define READ 0
#define WRITE 1
#endif

// The same limit as fs.h's, for users of iterators alone.
#ifndef MAX_RW_COUNT
#define MAX_RW_COUNT (INT_MAX & PAGE_MASK)
#endif

// `type` is the only record of which pointer was stored, so it must change together with the
// union.
struct iov_iter {
	unsigned int type; /* kind | direction */
	size_t iov_offset;
	size_t count;
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
		struct pipe_inode_info *pipe;
	};
	// These alternatives share storage: storing nr_segs also overwrites idx, so the kind must be
	// known before either is read.
	union {
		unsigned long nr_segs;
		struct {
			int idx;
			int start_idx;
		};
	};
};

/* A 32-bit task's vector element. */
struct compat_iovec {
	// Fixed 32-bit fields keep the stride at 8 bytes; a native pointer and size_t would make it 16
	// on a 64-bit kernel and misread the task's array.
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8, "the 32-bit ABI's layout");

struct csum_state {
	__wsum csum;
	// The sum pairs even and odd bytes, so after a 3-byte piece the next one starts at off 3 and
	// its sum has its byte halves exchanged.
	size_t off; /* position in the checksummed stream: its parity rotates a piece's sum */
};

// Clears the direction bit, so 9 gives 8, ITER_KVEC. Another flag added to `type` would survive
// this mask and break the equality tests below.
static inline enum iter_type iov_iter_type(const struct iov_iter *i) { return (enum iter_type)(i->type & ~(READ | WRITE)); }
static inline bool iter_is_iovec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_BVEC; }
static inline bool iov_iter_is_pipe(const struct iov_iter *i) { return iov_iter_type(i) == ITER_PIPE; }
static inline bool iov_iter_is_discard(const struct iov_iter *i) { return iov_iter_type(i) == ITER_DISCARD; }
static inline unsigned char iov_iter_rw(const struct iov_iter *i) { return i->type & (READ | WRITE); }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
// Only ever lowers `count`. The limit stays 64 bits wide for the comparison, so a huge one is not
// cut short first, and the cast then loses nothing.
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = (size_t)count;
}
// Sets `count` unchecked, so the caller must supply what really remains: 100 bytes truncated to
// 40, with 30 then consumed, reexpand to 70.
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }

#ifndef __user
#define __user
#endif

__BEGIN_DECLS
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
int import_single_range(int rw, void __user *buf, size_t len, struct iovec *iov, struct iov_iter *i);
ssize_t import_iovec(int type, const struct iovec __user *uvector, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iov, struct iov_iter *i);
// Takes 32-bit elements but gives back native iovecs, so later code need not know the task's word
// size.
ssize_t compat_import_iovec(int type, const struct compat_iovec __user *uvector, unsigned nr_segs,
			    unsigned fast_segs, struct iovec **iov, struct iov_iter *i);
ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);
ssize_t compat_rw_copy_check_uvector(int type, const struct compat_iovec __user *uvector, unsigned long nr_segs,
				     unsigned long fast_segs, struct iovec *fast_pointer,
				     struct iovec **ret_pointer);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);
/* Reads into it append to the pipe, whose lock the caller holds. */
void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_inode_info *pipe, size_t count);

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i);
bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, struct iov_iter *i);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
int iov_iter_for_each_range(struct iov_iter *i, size_t bytes, int (*f)(struct kvec *vec, void *context),
			    void *context);
const void *dup_iter(struct iov_iter *newi, struct iov_iter *old, gfp_t flags);
__END_DECLS

static inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}
// The bool does not say how much was copied; use copy_from_iter where a partial count matters.
static inline bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter_full(addr, bytes, i);
}

#endif
