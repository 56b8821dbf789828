/* The software IO TLB: one physically contiguous pool in memory every device can reach,
 * cut into 2 KiB slots in segments of 128, through which buffers a device's masks cannot
 * reach are copied ("bounced") on their way to and from the device. */
#ifndef OMBRI_SWIOTLB_H
#define OMBRI_SWIOTLB_H

#include <ombri/dma-mapping.h>

#define IO_TLB_SHIFT 11
#define IO_TLB_SEGSIZE 128
#define IO_TLB_DEFAULT_SIZE (64UL << 20)
/* A pool given to the system must itself lie below this: the reach of a 32-bit device. */
#define IO_TLB_LOW_LIMIT (1ULL << 32)
/* The most slots the "swiotlb" option may ask for: a 4 GiB pool. */
#define IO_TLB_MAX_SLOTS (1UL << (32 - IO_TLB_SHIFT))

enum swiotlb_force {
	SWIOTLB_NORMAL = 0,
	SWIOTLB_FORCE = 1,
	SWIOTLB_NO_FORCE = 2,
};

enum dma_sync_target {
	SYNC_FOR_CPU = 0,
	SYNC_FOR_DEVICE = 1,
};

struct device;

__BEGIN_DECLS
extern enum swiotlb_force swiotlb_force;
extern phys_addr_t io_tlb_start, io_tlb_end;

/* The boot option "swiotlb": [slots][,force|noforce]. */
int setup_io_tlb_npages(char *str);
void swiotlb_init(int verbose);
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose);
int swiotlb_late_init_with_default_size(size_t default_size);
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs);
void swiotlb_exit(void);
void swiotlb_update_mem_attributes(void);

bool swiotlb_map(struct device *dev, phys_addr_t *phys, dma_addr_t *dma_addr, size_t size,
		 enum dma_data_direction dir, unsigned long attrs);
phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr, phys_addr_t orig_addr,
				   size_t mapping_size, size_t alloc_size, enum dma_data_direction dir,
				   unsigned long attrs);
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t mapping_size, size_t alloc_size,
			      enum dma_data_direction dir, unsigned long attrs);
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size, enum dma_data_direction dir,
			     enum dma_sync_target target);

unsigned long swiotlb_nr_tbl(void);
unsigned int swiotlb_max_segment(void);
void swiotlb_set_max_segment(unsigned int val);
unsigned long swiotlb_size_or_default(void);
size_t swiotlb_max_mapping_size(struct device *dev);
bool is_swiotlb_active(void);
void swiotlb_print_info(void);
__END_DECLS

static inline bool is_swiotlb_buffer(phys_addr_t paddr) { return paddr >= io_tlb_start && paddr < io_tlb_end; }

#endif
