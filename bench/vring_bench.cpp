// One buffer through a virtqueue: add a 2-entry buffer (a 16-byte header the device reads,
// a 4 KiB page it writes), the kick decision, a device that completes it at once, and the
// collection, on a split and on a packed ring; against a memcpy of the 4 KiB payload, the
// data move the device makes for it. Run: build/host/bench_vring.
#include "bench_table.h"

#include <cstring>

#include <asm/host_mm.h>
#include <asm/memory.h>
#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>
#include <ombri/virtio_ring.h>

namespace {

void boot_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	host_mm_init(0x80000000, 64 << 20);
	kmem_cache_init();
}

bool notify(struct virtqueue *) { return true; }
void callback(struct virtqueue *) {}

uint16_t ld16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void st16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}
void st32(uint8_t *p, uint32_t v)
{
	st16(p, (uint16_t)v);
	st16(p + 2, (uint16_t)(v >> 16));
}
uint8_t *bus(dma_addr_t a) { return (uint8_t *)phys_to_virt((phys_addr_t)a); }

void one_buffer(benchmark::State &state, bool packed)
{
	boot_once();
	static struct virtio_device vdev;
	vdev.dev.init_name = "virtio-bench";
	INIT_LIST_HEAD(&vdev.vqs);
	vdev.features = 1ULL << VIRTIO_F_VERSION_1 | 1ULL << VIRTIO_RING_F_EVENT_IDX;
	if (packed)
		vdev.features |= 1ULL << VIRTIO_F_RING_PACKED;
	const unsigned int num = 256;
	struct virtqueue *vq = vring_create_virtqueue(0, num, 4096, &vdev, true, false, false, notify, callback, "bench");
	if (!vq) {
		state.SkipWithError("no queue");
		return;
	}
	uint8_t *desc = bus(virtqueue_get_desc_addr(vq));
	uint8_t *avail = bus(virtqueue_get_avail_addr(vq));
	uint8_t *used = bus(virtqueue_get_used_addr(vq));
	auto *hdr = (uint8_t *)kmalloc(16, GFP_KERNEL);
	auto *data = (uint8_t *)alloc_pages_exact(4096, GFP_KERNEL);
	struct scatterlist out, in;
	struct scatterlist *sgs[2] = {&out, &in};
	sg_init_one(&out, hdr, 16);
	sg_init_one(&in, data, 4096);
	uint16_t last_avail = 0, used_idx = 0, next = 0;
	bool wrap = true;
	for (auto _ : state) {
		virtqueue_add_sgs(vq, sgs, 1, 1, hdr, GFP_ATOMIC);
		benchmark::DoNotOptimize(virtqueue_kick_prepare(vq));
		// The device: takes the buffer and marks it used with the bytes it wrote.
		if (!packed) {
			uint16_t head = ld16(avail + 4 + 2 * (last_avail++ % num));
			uint8_t *e = used + 4 + 8 * (used_idx % num);
			st32(e, head);
			st32(e + 4, 4096);
			st16(used + 2, ++used_idx);
		} else {
			uint8_t *d = desc + 16 * next;
			uint16_t id = ld16(desc + 16 * ((next + 1) % num) + 12);
			st16(d + 12, id);
			st32(d + 8, 4096);
			st16(d + 14, wrap ? 0x8080 : 0);
			next = (uint16_t)(next + 2);
			if (next >= num) {
				next = (uint16_t)(next - num);
				wrap = !wrap;
			}
		}
		unsigned int len;
		benchmark::DoNotOptimize(virtqueue_get_buf(vq, &len));
	}
	state.SetItemsProcessed(state.iterations());
	vring_del_virtqueue(vq);
	kfree(hdr);
	free_pages_exact(data, 4096);
}

void BM_vring_split(benchmark::State &state) { one_buffer(state, false); }
BENCHMARK(BM_vring_split);
void BM_vring_packed(benchmark::State &state) { one_buffer(state, true); }
BENCHMARK(BM_vring_packed);

void BM_memcpy_4k(benchmark::State &state)
{
	static uint8_t src[4096], dst[4096];
	memset(src, 0x5a, sizeof(src));
	for (auto _ : state) {
		memcpy(dst, src, sizeof(dst));
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_memcpy_4k);

const std::vector<bench_table::row> rows = {
	{"vring split add+kick+collect 2-entry (memcpy 4 KiB)", "BM_vring_split", "BM_memcpy_4k"},
	{"vring packed add+kick+collect 2-entry (memcpy 4 KiB)", "BM_vring_packed", "BM_memcpy_4k"},
};

} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
