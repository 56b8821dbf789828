/* Contiguous memory areas: ranges set aside at boot that the page allocator lends out for
 * movable pages until a driver asks for a physically contiguous run, which the area then
 * takes back by migrating the borrowed pages away. */
#ifndef OMBRI_CMA_H
#define OMBRI_CMA_H

#include <ombri/mutex.h>
#include <ombri/mmzone.h>
#include <ombri/types.h>

/* One default DMA area and up to 16 from the device tree. */
#define MAX_CMA_AREAS (1 + 16)
/* Bases and sizes of areas are multiples of the largest buddy block and page block. */
#define CMA_MIN_ALIGNMENT_PAGES 1024UL
#define CMA_MIN_ALIGNMENT_BYTES (CMA_MIN_ALIGNMENT_PAGES << 12)

struct page;
struct notifier_block;

struct cma {
	unsigned long base_pfn;
	unsigned long count;         /* pages; 0 once the area could not be activated */
	unsigned long *bitmap;       /* one bit per 2^order_per_bit pages, set = allocated */
	unsigned int order_per_bit;
	struct mutex lock;           /* the bitmap */
	const char *name;
};

__BEGIN_DECLS
extern struct cma cma_areas[MAX_CMA_AREAS];
extern unsigned cma_area_count;

int cma_declare_contiguous(phys_addr_t base, phys_addr_t size, phys_addr_t limit, phys_addr_t alignment,
			   unsigned int order_per_bit, bool fixed, const char *name, struct cma **res_cma);
int cma_init_reserved_mem(phys_addr_t base, phys_addr_t size, unsigned int order_per_bit, const char *name,
			  struct cma **res_cma);
/* Boot's second step for every declared area: its page blocks go to the page allocator. */
int cma_init_reserved_areas(void);
struct page *cma_alloc(struct cma *cma, size_t count, unsigned int align, bool no_warn);
bool cma_release(struct cma *cma, const struct page *pages, unsigned int count);
int cma_for_each_area(int (*it)(struct cma *cma, void *data), void *data);
const char *cma_get_name(const struct cma *cma);
phys_addr_t cma_get_base(const struct cma *cma);
unsigned long cma_get_size(const struct cma *cma);
/* The memory report's lines of every area: pages in use of its total. */
int cma_report(struct notifier_block *nb, unsigned long event, void *data);
__END_DECLS

#endif
