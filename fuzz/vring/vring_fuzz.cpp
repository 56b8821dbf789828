// A device that writes whatever it likes into the rings it shares with the driver. The
// first byte picks the layout (split or packed, indirect tables, event index) and the ring
// size; then each operation is either the driver's (add a buffer, kick, collect, switch
// interrupts, take the interrupt) or the device's: an honest completion of the next
// available buffer with a length of the input's, or raw stores of used entries, the used
// index and flags, the avail-event word, split descriptor links and flags, packed
// descriptor flags, ids and lengths, and the device area's event word.
// Whatever the device writes: a token comes back at most once and only for a buffer that
// was added, num_free stays within 0..num, every buffer is returned by the end (collected
// or detached), every mapping is undone, and deleting the queue leaves nothing allocated.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/dma-mapping.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>
#include <ombri/virtio_ring.h>

namespace {

long live_maps;

void *ring_alloc(struct device *, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long)
{
	void *p = alloc_pages_exact(PAGE_ALIGN(size), gfp | __GFP_ZERO);
	if (p)
		*handle = virt_to_phys(p);
	return p;
}
void ring_free(struct device *, size_t size, void *vaddr, dma_addr_t, unsigned long)
{
	free_pages_exact(vaddr, PAGE_ALIGN(size));
}
dma_addr_t map_page(struct device *, struct page *page, unsigned long offset, size_t, enum dma_data_direction,
		    unsigned long)
{
	live_maps++;
	return virt_to_phys(page_address(page)) + offset;
}
void unmap_page(struct device *, dma_addr_t, size_t, enum dma_data_direction, unsigned long) { live_maps--; }

const struct dma_map_ops counting_ops = {
	.alloc = ring_alloc,
	.free = ring_free,
	.map_page = map_page,
	.unmap_page = unmap_page,
};

struct device parent;
u64 parent_mask = ~0ULL;
struct virtio_device vdev;

bool notify(struct virtqueue *) { return true; }
void callback(struct virtqueue *) {}

struct reader {
	const uint8_t *p;
	size_t left;
	bool more() const { return left > 0; }
	uint8_t u8()
	{
		if (!left)
			return 0;
		left--;
		return *p++;
	}
	uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
	uint32_t u32() { return u16() | (uint32_t)u16() << 16; }
};

uint8_t *bus(dma_addr_t a) { return (uint8_t *)phys_to_virt((phys_addr_t)a); }
void st16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void st32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint16_t ld16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

constexpr unsigned int kMaxTokens = 512;
constexpr unsigned int kArena = 4096;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	parent.init_name = "vring-fuzz";
	parent.dma_mask = &parent_mask;
	parent.coherent_dma_mask = ~0ULL;
	parent.dma_coherent = true;
	parent.dma_ops = &counting_ops;
	vdev.dev.init_name = "virtio-fuzz";
	vdev.dev.parent = &parent;
	INIT_LIST_HEAD(&vdev.vqs);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 1024)
		return -1;
	const uint8_t cfg = data[0];
	const bool packed = cfg & 1, indirect = cfg & 2, event_idx = cfg & 4;
	static const unsigned int split_sizes[] = {2, 4, 8, 16};
	static const unsigned int packed_sizes[] = {2, 3, 5, 16};
	const unsigned int num = (packed ? packed_sizes : split_sizes)[(cfg >> 3) & 3];
	vdev.features = (1ULL << VIRTIO_F_VERSION_1) | (1ULL << VIRTIO_F_IOMMU_PLATFORM);
	if (packed)
		vdev.features |= 1ULL << VIRTIO_F_RING_PACKED;
	if (indirect)
		vdev.features |= 1ULL << VIRTIO_RING_F_INDIRECT_DESC;
	if (event_idx)
		vdev.features |= 1ULL << VIRTIO_RING_F_EVENT_IDX;
	live_maps = 0;

	fuzz::heap_watch watch;
	{
		struct virtqueue *vq =
			vring_create_virtqueue(0, num, 4096, &vdev, true, false, false, notify, callback, "fuzzq");
		FUZZ_CHECK(vq);
		auto *arena = (uint8_t *)kmalloc(kArena, GFP_KERNEL);
		FUZZ_CHECK(arena);
		uint8_t *desc = bus(virtqueue_get_desc_addr(vq));
		uint8_t *driver_area = bus(virtqueue_get_avail_addr(vq));
		uint8_t *device_area = bus(virtqueue_get_used_addr(vq));
		// 0 never added, 1 outstanding, 2 returned.
		std::vector<uint8_t> state(kMaxTokens + 1, 0);
		unsigned int next_token = 1;
		// The honest device's own positions.
		uint16_t last_avail = 0, used_idx = 0, next_avail = 0, next_used = 0;
		bool avail_wrap = true, used_wrap = true;
		reader in{data + 1, size - 1};
		for (unsigned int ops = 0; in.more() && ops < 256; ops++) {
			switch (in.u8() % 10) {
			case 0: { // add a buffer
				unsigned int outs = in.u8() % 4, ins = in.u8() % 4;
				if (!outs && !ins)
					outs = 1;
				struct scatterlist sg[6];
				sg_init_table(sg, outs + ins);
				for (unsigned int i = 0; i < outs + ins; i++) {
					unsigned int off = (in.u8() % 32) * 64, len = in.u8() % 64 + 1;
					sg_set_buf(&sg[i], arena + off, len);
				}
				struct scatterlist *lists[2];
				unsigned int nl = 0;
				if (outs) {
					sg_mark_end(&sg[outs - 1]);
					lists[nl++] = &sg[0];
				}
				if (ins) {
					sg_mark_end(&sg[outs + ins - 1]);
					lists[nl++] = &sg[outs];
				}
				if (next_token > kMaxTokens)
					break;
				bool broken = virtqueue_is_broken(vq);
				int r = virtqueue_add_sgs(vq, lists, outs ? 1 : 0, ins ? 1 : 0,
							  (void *)(uintptr_t)next_token, GFP_KERNEL);
				FUZZ_CHECK_MSG(r == 0 || r == -ENOSPC || r == -EIO, "add: %d", r);
				FUZZ_CHECK(!broken || r == -EIO);
				if (r == 0)
					state[next_token++] = 1;
				break;
			}
			case 1: { // the device completes the next available buffer honestly
				uint32_t len = in.u8();
				if (!packed) {
					if (last_avail == ld16(driver_area + 2))
						break;
					uint16_t head = ld16(driver_area + 4 + 2 * (last_avail % num));
					last_avail++;
					uint8_t *e = device_area + 4 + 8 * (used_idx % num);
					st32(e, head);
					st32(e + 4, len);
					used_idx++;
					st16(device_area + 2, used_idx);
				} else {
					auto avail = [&](unsigned int i) {
						uint16_t f = ld16(desc + 16 * i + 14);
						return ((f >> 7) & 1) == avail_wrap && ((f >> 15) & 1) != avail_wrap;
					};
					if (!avail(next_avail))
						break;
					unsigned int count = 0;
					uint16_t id = 0;
					for (; count < num;) {
						uint16_t f = ld16(desc + 16 * next_avail + 14);
						id = ld16(desc + 16 * next_avail + 12);
						count++;
						if (++next_avail == num) {
							next_avail = 0;
							avail_wrap = !avail_wrap;
						}
						if (!(f & VRING_DESC_F_NEXT))
							break;
					}
					uint8_t *d = desc + 16 * next_used;
					st16(d + 12, id);
					st32(d + 8, len);
					st16(d + 14, used_wrap ? 0x8080 : 0);
					next_used = (uint16_t)(next_used + count);
					if (next_used >= num) {
						next_used = (uint16_t)(next_used - num);
						used_wrap = !used_wrap;
					}
				}
				break;
			}
			case 2: { // raw used entry or packed descriptor
				unsigned int at = in.u8() % num;
				uint16_t id = in.u16();
				uint32_t len = in.u32();
				if (!packed) {
					uint8_t *e = device_area + 4 + 8 * at;
					st32(e, id);
					st32(e + 4, len);
					st16(device_area + 2, in.u16());
				} else {
					uint8_t *d = desc + 16 * at;
					st16(d + 12, id);
					st32(d + 8, len);
					st16(d + 14, in.u16());
				}
				break;
			}
			case 3: { // collect
				unsigned int len;
				void *t = virtqueue_get_buf(vq, &len);
				if (t) {
					uintptr_t n = (uintptr_t)t;
					FUZZ_CHECK_MSG(n >= 1 && n <= kMaxTokens && state[n] == 1, "token %lu state %d",
						       (unsigned long)n, n <= kMaxTokens ? state[n] : -1);
					state[n] = 2;
				}
				break;
			}
			case 4:
				virtqueue_kick(vq);
				break;
			case 5:
				switch (in.u8() % 4) {
				case 0:
					virtqueue_disable_cb(vq);
					break;
				case 1:
					virtqueue_enable_cb(vq);
					break;
				case 2:
					virtqueue_enable_cb_delayed(vq);
					break;
				default:
					virtqueue_poll(vq, virtqueue_enable_cb_prepare(vq));
				}
				break;
			case 6: // event words and used flags
				if (!packed) {
					st16(device_area + 4 + 8 * num, in.u16()); // avail event
					st16(device_area, in.u16());		   // used flags
				} else {
					st32(device_area, in.u32());
				}
				break;
			case 7: { // a split descriptor's flags or link
				if (packed)
					break;
				unsigned int at = in.u8() % num;
				st16(desc + 16 * at + ((in.u8() & 1) ? 14 : 12), in.u16());
				break;
			}
			case 8:
				vring_interrupt(0, vq);
				break;
			default: { // the device takes everything and completes it in turn
				for (unsigned int n = 0; n < num; n++) {
					unsigned int len;
					void *t = virtqueue_get_buf(vq, &len);
					if (!t)
						break;
					uintptr_t k = (uintptr_t)t;
					FUZZ_CHECK(k >= 1 && k <= kMaxTokens && state[k] == 1);
					state[k] = 2;
				}
			}
			}
			FUZZ_CHECK_MSG(vq->num_free <= num, "num_free %u of %u", vq->num_free, num);
		}
		// The driver's teardown after the device is reset: every buffer not collected comes
		// back once.
		for (void *t; (t = virtqueue_detach_unused_buf(vq));) {
			uintptr_t n = (uintptr_t)t;
			FUZZ_CHECK_MSG(n >= 1 && n <= kMaxTokens && state[n] == 1, "detached token %lu", (unsigned long)n);
			state[n] = 2;
		}
		for (unsigned int n = 1; n < next_token; n++)
			FUZZ_CHECK_MSG(state[n] == 2, "token %u never came back", n);
		FUZZ_CHECK_MSG(vq->num_free == num, "num_free %u of %u after detaching", vq->num_free, num);
		FUZZ_CHECK_MSG(live_maps == 0, "%ld mappings left", live_maps);
		vring_del_virtqueue(vq);
		FUZZ_CHECK(list_empty(&vdev.vqs));
		kfree(arena);
	}
	watch.check();
	return 0;
}
