/* Trace event of the bounce buffers, system "swiotlb"; kernel/dma/swiotlb.cpp defines it. */
#ifndef KERNEL_DMA_SWIOTLB_TRACE_H
#define KERNEL_DMA_SWIOTLB_TRACE_H

/* Records each attempt to bounce a mapping: swiotlb_map fires the event on entry, before it checks
   the forcing mode or looks for slots, so refused and failed mappings are traced too. */
#define TRACE_SYSTEM swiotlb
#include <ombri/device.h>
#include <ombri/swiotlb.h>
#include <ombri/trace_event_define.h>

/* Field order is fixed by the offset asserts in swiotlb.cpp, so moving a field breaks the build.
   The mask is copied by value, 0 when the device has no mask pointer, and dev_addr is the address
   before bouncing. */
TRACE_EVENT(swiotlb_bounced,
	TP_PROTO(struct device *dev, dma_addr_t dev_addr, size_t size, enum swiotlb_force swiotlb_force),
	TP_ARGS(dev, dev_addr, size, swiotlb_force),
	TP_STRUCT__entry(
		__string(dev_name, dev_name(dev))
		__field(u64, dma_mask)
		__field(dma_addr_t, dev_addr)
		__field(size_t, size)
		__field(enum swiotlb_force, swiotlb_force)
	),
	TP_fast_assign(
		__assign_str(dev_name, dev_name(dev));
		__entry->dma_mask = (dev->dma_mask ? *dev->dma_mask : 0);
		__entry->dev_addr = dev_addr;
		__entry->size = size;
		__entry->swiotlb_force = swiotlb_force;
	),
	TP_printk("dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s", __get_str(dev_name),
		  (unsigned long long)__entry->dma_mask, (unsigned long long)__entry->dev_addr, __entry->size,
		  __print_symbolic(__entry->swiotlb_force, {SWIOTLB_NORMAL, "NORMAL"}, {SWIOTLB_FORCE, "FORCE"},
				   {SWIOTLB_NO_FORCE, "NO_FORCE"})));

#endif
