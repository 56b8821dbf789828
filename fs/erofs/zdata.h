// The decompression pipeline's records: a cluster record per physical block in flight or
// kept for reuse (in the volume's tree), its collection of output pages, and the request
// that decodes one extent into those pages (decompressor.cpp).
#pragma once

#include <ombri/atomic.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>

#include "internal.h"

// A cluster record's link in the chain of one request: not owned, the end of a chain still
// open for others to hook onto, the end of a chain closed by its submission.
using z_erofs_next_t = uintptr_t;
#define Z_EROFS_PCLUSTER_NIL ((z_erofs_next_t)0)
#define Z_EROFS_PCLUSTER_TAIL ((z_erofs_next_t)0x5F0ECAFE)
#define Z_EROFS_PCLUSTER_TAIL_CLOSED ((z_erofs_next_t)0x5F0EDEAD)

// The reference count of a record being reclaimed: look-ups wait for it to change.
#define EROFS_LOCKED_MAGIC ((int)0xE0F510CC)

// Pages the pipeline owns for a while (the page vector's extension, compressed blocks read
// for one decoding, scratch output) carry this in their mapping.
#define Z_EROFS_MAPPING_STAGING ((struct address_space *)0x5A110C8D)

#define Z_EROFS_PCLUSTER_FULL_LENGTH 0x00000001u
#define Z_EROFS_PCLUSTER_LENGTH_BIT 1

enum {
	Z_EROFS_COMPRESSION_LZ4 = 0,
	Z_EROFS_COMPRESSION_SHIFTED = 1,
};

// Types of an output page in a page vector, in the entry's low bits. The vector's own
// extension pages are linked with the fourth value.
enum {
	Z_EROFS_PAGE_TYPE_EXCLUSIVE = 0,
	Z_EROFS_PAGE_TYPE_HEAD = 1,
	Z_EROFS_PAGE_TYPE_TAIL_SHARED = 2,
	Z_EROFS_PAGEVEC_LINK = 3,
};

#define Z_EROFS_NR_INLINE_PAGEVECS 3

struct erofs_workgroup {
	pgoff_t index;
	atomic_t refcount;
};

struct z_erofs_collection {
	struct mutex lock;
	unsigned short pageofs;
	unsigned short nr_pages;
	unsigned int vcnt;
	union {
		uintptr_t pagevec[Z_EROFS_NR_INLINE_PAGEVECS];
		struct rcu_head rcu;
	};
};

struct z_erofs_cluster_record {
	struct erofs_workgroup obj;
	struct z_erofs_collection primary_collection;
	z_erofs_next_t next;
	struct page *compressed_pages[1];
	unsigned int length;
	unsigned char algorithmformat;
	unsigned char clusterbits;
};

struct z_erofs_decompress_req {
	struct super_block *sb;
	struct page **in, **out;
	unsigned short pageofs_out;
	unsigned int inputsize, outputsize;
	unsigned int alg;
	bool inplace_io, partial_decoding;
};

// The largest output a single 4096-byte LZ4 block can decode to (a byte per 255 of output
// at best, plus the block itself when stored plain): an extent the index makes longer is
// damaged.
#define Z_EROFS_MAX_EXTENT_OUTPUT ((u64)EROFS_BLKSIZ * 256)

__BEGIN_DECLS
// decompressor.cpp
int z_erofs_decompress(struct z_erofs_decompress_req *rq, struct list_head *pagepool);
int z_erofs_pcpubuf_init(void);
void z_erofs_pcpubuf_exit(void);
// The per-CPU buffer of a CPU, for tests that look at what went through it.
void *z_erofs_pcpubuf_of(unsigned int cpu);

// zdata.cpp: a page from the pool, or a new one.
struct page *erofs_allocpage(struct list_head *pool, gfp_t gfp);
void erofs_put_pagepool(struct list_head *pool);
// The work queue compressed reads of more than a few pages decode on.
extern struct workqueue_struct *z_erofs_workqueue;
// Cluster records held only by their tree, over all volumes.
extern atomic_long_t erofs_global_shrink_cnt;
unsigned long erofs_reclaim_clusters(struct erofs_mount_info *mi, unsigned long nr_shrink, bool cleanup);
__END_DECLS
