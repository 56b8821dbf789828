/* Frame vectors: the pages (or raw frame numbers) behind a user range, pinned for a driver's
 * long-lived use, with conversions between the two forms. */
#ifndef OMBRI_FRAME_VECTOR_H
#define OMBRI_FRAME_VECTOR_H

#include <ombri/types.h>
#include <ombri/err.h>

struct page;

struct frame_vector {
	unsigned int nr_allocated; /* entries there is room for */
	unsigned int nr_frames;	   /* entries in use */
	bool got_ref;		   /* the entries hold page references */
	bool is_pfns;		   /* the entries are frame numbers, not pages */
	void *ptrs[];
};

__BEGIN_DECLS
struct frame_vector *frame_vector_create(unsigned int nr_frames);
void frame_vector_destroy(struct frame_vector *vec);
int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags, struct frame_vector *vec);
void put_vaddr_frames(struct frame_vector *vec);
int frame_vector_to_pages(struct frame_vector *vec);
void frame_vector_to_pfns(struct frame_vector *vec);
__END_DECLS

static inline unsigned int frame_vector_count(struct frame_vector *vec) { return vec->nr_frames; }

static inline struct page **frame_vector_pages(struct frame_vector *vec)
{
	if (vec->is_pfns) {
		int err = frame_vector_to_pages(vec);
		if (err)
			return (struct page **)ERR_PTR(err);
	}
	return (struct page **)(vec->ptrs);
}

static inline unsigned long *frame_vector_pfns(struct frame_vector *vec)
{
	if (!vec->is_pfns)
		frame_vector_to_pfns(vec);
	return (unsigned long *)(vec->ptrs);
}

#endif
