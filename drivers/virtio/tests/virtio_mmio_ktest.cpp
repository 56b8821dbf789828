// The virtio bus and rings against QEMU's virtio-blk-device (test image only): a minimal
// virtio-mmio transport of the standard's version-2 register layout, whose find_vqs builds
// its queue with vring_create_virtqueue, and a client that puts block requests on it (a
// 16-byte header of type, reserved and sector, the data, a 1-byte status). The runner gives
// the disk (4 MiB of seeded bytes, opened as a snapshot), its serial and the ring layout, and
// "ktest.vblk_crc", Python's CRC-32 of the 512 reads this suite makes.
#include <asm/memory.h>
#include <ombri/completion.h>
#include <ombri/crc32.h>
#include <ombri/delay.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <asm/io.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>
#include <ombri/virtio_ring.h>

#include "../../../fs/tests/kernel_mount.h"

namespace {

// The version-2 register layout.
enum : unsigned int {
	MMIO_MAGIC = 0x000,
	MMIO_VERSION = 0x004,
	MMIO_DEVICE_ID = 0x008,
	MMIO_VENDOR_ID = 0x00c,
	MMIO_DEVICE_FEATURES = 0x010,
	MMIO_DEVICE_FEATURES_SEL = 0x014,
	MMIO_DRIVER_FEATURES = 0x020,
	MMIO_DRIVER_FEATURES_SEL = 0x024,
	MMIO_QUEUE_SEL = 0x030,
	MMIO_QUEUE_NUM_MAX = 0x034,
	MMIO_QUEUE_NUM = 0x038,
	MMIO_QUEUE_READY = 0x044,
	MMIO_QUEUE_NOTIFY = 0x050,
	MMIO_INTERRUPT_STATUS = 0x060,
	MMIO_INTERRUPT_ACK = 0x064,
	MMIO_STATUS = 0x070,
	MMIO_QUEUE_DESC_LOW = 0x080,
	MMIO_QUEUE_DESC_HIGH = 0x084,
	MMIO_QUEUE_AVAIL_LOW = 0x090,
	MMIO_QUEUE_AVAIL_HIGH = 0x094,
	MMIO_QUEUE_USED_LOW = 0x0a0,
	MMIO_QUEUE_USED_HIGH = 0x0a4,
	MMIO_CONFIG = 0x100,
};

// The single transport instance behind the suite. The virtio core sees only the embedded vdev, and
// to_mmio steps back from it to reach the register base, so vdev must stay a member by value.
struct mmio_dev {
	struct virtio_device vdev;
	void *base;
	unsigned int irq;
	spinlock_t lock; // the queue's operations, from the submitter and the interrupt
	// The CPU that took the latest ring interrupt, or -1 before the first one. The handler writes
	// it and a test case reads it without the lock, hence READ_ONCE and WRITE_ONCE at both ends.
	int irq_cpu;
};

struct mmio_dev mdev;

mmio_dev *to_mmio(struct virtio_device *v) { return container_of(v, mmio_dev, vdev); }
u32 rd(struct virtio_device *v, unsigned int reg) { return readl((u8 *)to_mmio(v)->base + reg); }
void wr(struct virtio_device *v, unsigned int reg, u32 val) { writel(val, (u8 *)to_mmio(v)->base + reg); }

// Copies configuration space one byte at a time, so any offset and length work without alignment
// rules. Bytes arrive in device order, which leaves a wider field little-endian in the buffer.
void mmio_get(struct virtio_device *v, unsigned int off, void *buf, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		((u8 *)buf)[i] = readb((u8 *)to_mmio(v)->base + MMIO_CONFIG + off + i);
}

u8 mmio_get_status(struct virtio_device *v) { return (u8)rd(v, MMIO_STATUS); }
void mmio_set_status(struct virtio_device *v, u8 s) { wr(v, MMIO_STATUS, s); }
// Writing zero to the status register is how the standard resets a device.
void mmio_reset(struct virtio_device *v) { wr(v, MMIO_STATUS, 0); }

// The 64 feature bits are seen through one 32-bit window, so the selector has to be written before
// each read: 1 for bits 32 to 63, then 0 for bits 0 to 31.
u64 mmio_get_features(struct virtio_device *v)
{
	wr(v, MMIO_DEVICE_FEATURES_SEL, 1);
	u64 f = (u64)rd(v, MMIO_DEVICE_FEATURES) << 32;
	wr(v, MMIO_DEVICE_FEATURES_SEL, 0);
	return f | rd(v, MMIO_DEVICE_FEATURES);
}

int mmio_finalize_features(struct virtio_device *v)
{
	// Must run before the bits are written out: it drops the transport bits the ring code does not
	// implement, so the device is never told of a ring feature the driver cannot handle.
	vring_transport_features(v);
	// This is feature bit 32, in the upper word. Without it the device would expect the legacy
	// interface, which this register layout does not serve.
	if (!virtio_has_feature(v, VIRTIO_F_VERSION_1))
		return -EINVAL;
	wr(v, MMIO_DRIVER_FEATURES_SEL, 1);
	wr(v, MMIO_DRIVER_FEATURES, (u32)(v->features >> 32));
	wr(v, MMIO_DRIVER_FEATURES_SEL, 0);
	wr(v, MMIO_DRIVER_FEATURES, (u32)v->features);
	return 0;
}

bool mmio_notify(struct virtqueue *vq)
{
	wr(vq->vdev, MMIO_QUEUE_NOTIFY, vq->index);
	return true;
}

// Sets up the queues one by one. The later register accesses in a round all act on the queue
// chosen by MMIO_QUEUE_SEL, so that write comes first. A queue that is already live, or whose
// maximum size is 0, ends the setup with -ENOENT.
int mmio_find_vqs(struct virtio_device *v, unsigned int nvqs, struct virtqueue *vqs[], vq_callback_t *callbacks[],
		  const char *const names[], const bool *ctx, struct irq_affinity *)
{
	for (unsigned int i = 0; i < nvqs; i++) {
		wr(v, MMIO_QUEUE_SEL, i);
		if (rd(v, MMIO_QUEUE_READY))
			return -ENOENT;
		unsigned int num = rd(v, MMIO_QUEUE_NUM_MAX);
		if (!num)
			return -ENOENT;
		// The second true lets the ring code settle for fewer entries than num when memory is
		// short.
		struct virtqueue *vq = vring_create_virtqueue(i, num, PAGE_SIZE, v, true, true, ctx ? ctx[i] : false,
							      mmio_notify, callbacks[i], names[i]);
		if (!vq)
			return -ENOMEM;
		// The size comes from the finished ring and not from num, since creation may have reduced
		// it; a device told the larger number would run past the ring's end.
		wr(v, MMIO_QUEUE_NUM, virtqueue_get_vring_size(vq));
		u64 d = virtqueue_get_desc_addr(vq), a = virtqueue_get_avail_addr(vq), u = virtqueue_get_used_addr(vq);
		wr(v, MMIO_QUEUE_DESC_LOW, (u32)d);
		wr(v, MMIO_QUEUE_DESC_HIGH, (u32)(d >> 32));
		wr(v, MMIO_QUEUE_AVAIL_LOW, (u32)a);
		wr(v, MMIO_QUEUE_AVAIL_HIGH, (u32)(a >> 32));
		wr(v, MMIO_QUEUE_USED_LOW, (u32)u);
		wr(v, MMIO_QUEUE_USED_HIGH, (u32)(u >> 32));
		// Last on purpose: from this write on the device may use the queue, so its size and all
		// three addresses have to be in place.
		wr(v, MMIO_QUEUE_READY, 1);
		vqs[i] = vq;
	}
	return 0;
}

void mmio_del_vqs(struct virtio_device *v)
{
	struct virtqueue *vq, *n;
	// The safe iterator is needed because vring_del_virtqueue takes the queue off this list and
	// frees it. The queue is made not ready first, so that the device lets go of the ring before
	// its memory goes.
	list_for_each_entry_safe(vq, n, &v->vqs, list) {
		wr(v, MMIO_QUEUE_SEL, vq->index);
		wr(v, MMIO_QUEUE_READY, 0);
		vring_del_virtqueue(vq);
	}
}

const char *mmio_bus_name(struct virtio_device *) { return "virtio-mmio"; }

const struct virtio_config_ops mmio_ops = {
	.get = mmio_get,
	.get_status = mmio_get_status,
	.set_status = mmio_set_status,
	.reset = mmio_reset,
	.find_vqs = mmio_find_vqs,
	.del_vqs = mmio_del_vqs,
	.get_features = mmio_get_features,
	.finalize_features = mmio_finalize_features,
	.bus_name = mmio_bus_name,
};

// Bit 0 of the status reports used buffers and bit 1 a configuration change; both can be set at
// once. A status of 0 means the interrupt came from elsewhere and gives IRQ_NONE.
irqreturn_t mmio_interrupt(int irq, void *p)
{
	auto *m = (mmio_dev *)p;
	u32 status = rd(&m->vdev, MMIO_INTERRUPT_STATUS);
	// Acknowledged before the rings are looked at: a buffer the device finishes during the scan
	// then raises a fresh interrupt instead of being wiped out by a late acknowledgement.
	wr(&m->vdev, MMIO_INTERRUPT_ACK, status);
	if (status & 2)
		virtio_config_changed(&m->vdev);
	irqreturn_t ret = IRQ_NONE;
	if (status & 1) {
		WRITE_ONCE(m->irq_cpu, (int)smp_processor_id());
		struct virtqueue *vq;
		list_for_each_entry(vq, &m->vdev.vqs, list) if (vring_interrupt(irq, vq) == IRQ_HANDLED) ret = IRQ_HANDLED;
	}
	return status ? IRQ_HANDLED : ret;
}

// ---- the block client -----------------------------------------------------------------

constexpr u32 BLK_T_IN = 0, BLK_T_OUT = 1, BLK_T_GET_ID = 8;

// The first three fields are the 16-byte header as the device reads it (4 + 4 + 8), so their order
// and sizes are fixed. The device writes status; done and len belong to the driver alone.
struct blk_req {
	__le32 type;
	__le32 reserved;
	__le64 sector;
	u8 status;
	struct completion done;
	unsigned int len;
};

struct virtqueue *blk_vq;

// Runs from vring_interrupt, which mmio_interrupt calls without holding the lock. One interrupt
// may stand for several finished requests, so it drains the queue until no token is left.
void blk_done(struct virtqueue *vq)
{
	unsigned long flags;
	spin_lock_irqsave(&mdev.lock, flags);
	unsigned int len;
	for (void *t; (t = virtqueue_get_buf(vq, &len));) {
		auto *r = (blk_req *)t;
		// Stored before complete(), because the woken submitter frees the request.
		r->len = len;
		complete(&r->done);
	}
	spin_unlock_irqrestore(&mdev.lock, flags);
}

// One request: the header, the data (device-readable for a write, else writable), the status.
int blk_request(u32 type, u64 sector, void *data, unsigned int len)
{
	auto *r = (blk_req *)kzalloc(sizeof(blk_req), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	r->type = cpu_to_le32(type);
	r->sector = cpu_to_le64(sector);
	// A value other than 0, so that a request the device finishes without writing a status counts
	// as failed.
	r->status = 0xff;
	init_completion(&r->done);
	struct scatterlist hdr, body, status;
	sg_init_one(&hdr, r, 16);
	sg_init_one(&body, data, len);
	sg_init_one(&status, &r->status, 1);
	struct scatterlist *sgs[3];
	// Device-readable entries must come before the writable ones. A write gives header and data,
	// then status (out 2, in 1); any other type gives header, then data and status (out 1, in 2).
	unsigned int out = 0, in = 0;
	sgs[out++] = &hdr;
	if (type == BLK_T_OUT)
		sgs[out++] = &body;
	else
		sgs[out + in++] = &body;
	sgs[out + in++] = &status;
	unsigned long flags;
	spin_lock_irqsave(&mdev.lock, flags);
	// GFP_ATOMIC because the spinlock is held with interrupts off. The request itself is the token
	// that blk_done gets back.
	int err = virtqueue_add_sgs(blk_vq, sgs, out, in, r, GFP_ATOMIC);
	if (!err)
		virtqueue_kick(blk_vq);
	spin_unlock_irqrestore(&mdev.lock, flags);
	if (!err) {
		// Sleeps, so it has to come after the unlock; blk_done also needs that lock to finish the
		// request.
		wait_for_completion(&r->done);
		err = r->status == 0 ? 0 : -EIO;
	}
	kfree(r);
	return err;
}

int blk_probe(struct virtio_device *v)
{
	vq_callback_t *cbs[] = {blk_done};
	const char *names[] = {"requestq"};
	return virtio_find_vqs(v, 1, &blk_vq, cbs, names, nullptr);
}

void blk_remove(struct virtio_device *v)
{
	// The reset comes first so that the device has stopped using the rings when del_vqs frees
	// them.
	v->config->reset(v);
	v->config->del_vqs(v);
}

const struct virtio_device_id blk_ids[] = {{2, VIRTIO_DEV_ANY_ID}, {0, 0}};

struct virtio_driver blk_driver = {
	.driver = {.name = "ktest-virtio-blk"},
	.id_table = blk_ids,
	.probe = blk_probe,
	.remove = blk_remove,
};

bool up;

// The transport slot QEMU put the disk in, registered once with its driver.
bool bring_up(struct ktest *t)
{
	if (up)
		return true;
	struct device_node *np;
	for_each_compatible_node(np, nullptr, "virtio,mmio")
	{
		void *base = of_iomap(np, 0);
		if (!base)
			continue;
		// Slots without a disk are passed over: the slot must show the magic value, register
		// version 2 and device type 2, which is a block device.
		if (readl((u8 *)base + MMIO_MAGIC) == 0x74726976 && readl((u8 *)base + MMIO_VERSION) == 2 &&
		    readl((u8 *)base + MMIO_DEVICE_ID) == 2) {
			mdev.base = base;
			mdev.irq = irq_of_parse_and_map(np, 0);
			struct platform_device *pdev = of_find_device_by_node(np);
			mdev.vdev.dev.parent = pdev ? &pdev->dev : nullptr;
			break;
		}
	}
	if (!mdev.base) {
		ktest_fail(t, __FILE__, __LINE__, "no version-2 virtio-mmio block device");
		return false;
	}
	// The lock and irq_cpu are set before request_irq, as the handler may use both from then on.
	spin_lock_init(&mdev.lock);
	mdev.irq_cpu = -1;
	mdev.vdev.id.device = rd(&mdev.vdev, MMIO_DEVICE_ID);
	mdev.vdev.id.vendor = rd(&mdev.vdev, MMIO_VENDOR_ID);
	mdev.vdev.config = &mmio_ops;
	// mdev is static, so there is nothing to free when the last reference goes.
	mdev.vdev.dev.release = [](struct device *) {};
	KTEST_EXPECT_EQ(t, request_irq(mdev.irq, mmio_interrupt, 0, "virtio-mmio", &mdev), 0);
	KTEST_EXPECT_EQ(t, register_virtio_driver(&blk_driver), 0);
	KTEST_EXPECT_EQ(t, register_virtio_device(&mdev.vdev), 0);
	// Registering the device matches it to blk_driver and runs blk_probe, which fills blk_vq; a
	// null queue therefore means the probe did not succeed.
	up = blk_vq != nullptr;
	KTEST_EXPECT(t, up);
	return up;
}

bool file_is(struct ktest *t, kernel_mount &m, const char *path, const char *want)
{
	char buf[128];
	long n = m.read(path, buf, sizeof(buf));
	if (n < 0 || strcmp(buf, want)) {
		ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" (%ld), want \"%s\"", path, n < 0 ? "" : buf, n, want);
		return false;
	}
	return true;
}

void device_files(struct ktest *t)
{
	if (!bring_up(t))
		return;
	kernel_mount sys("sysfs");
	if (!sys.mnt)
		return ktest_fail(t, __FILE__, __LINE__, "no sysfs");
	file_is(t, sys, "bus/virtio/devices/virtio0/device", "0x0002\n");
	file_is(t, sys, "bus/virtio/devices/virtio0/vendor", "0x554d4551\n");
	// 0xf is acknowledge (1), driver (2), driver-ok (4) and features-ok (8): the whole handshake,
	// with no failure bit.
	file_is(t, sys, "bus/virtio/devices/virtio0/status", "0x0000000f\n");
	file_is(t, sys, "bus/virtio/devices/virtio0/modalias", "virtio:d00000002v554D4551\n");
	char buf[80];
	long n = sys.read("bus/virtio/devices/virtio0/features", buf, sizeof(buf));
	// One digit for each of the 64 feature bits, lowest first, and a newline. Digit 32 is thus
	// VIRTIO_F_VERSION_1.
	KTEST_EXPECT_EQ(t, n, 65);
	KTEST_EXPECT(t, n > 32 && buf[32] == '1');
	// The layout the runner chose is the one negotiated.
	KTEST_EXPECT_EQ(t, virtio_has_feature(&mdev.vdev, VIRTIO_F_RING_PACKED), ktest_param_ull("ktest.vblk_packed", 0));
	KTEST_EXPECT_EQ(t, virtio_has_feature(&mdev.vdev, VIRTIO_RING_F_INDIRECT_DESC),
			ktest_param_ull("ktest.vblk_indirect", 1));
	KTEST_EXPECT_EQ(t, virtio_has_feature(&mdev.vdev, VIRTIO_RING_F_EVENT_IDX), ktest_param_ull("ktest.vblk_event", 1));
}

// The sectors of the reads: the runner's Python takes the same ones.
u64 read_sector(unsigned int i) { return ((u64)i * 2654435761u + 158) % (8192 - 8); }

void seeded_reads_match(struct ktest *t)
{
	if (!bring_up(t))
		return;
	auto *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
	// Starts from all ones and is inverted at the end, as crc32_le does neither itself and
	// Python's CRC-32 has both.
	u32 crc = ~0u;
	int failed = 0;
	for (unsigned int i = 0; i < 512 && buf; i++) {
		// Each read takes 8 sectors of 512 bytes. The disk has 8192, and the remainder by 8184
		// keeps the start at 8183 or below, so no read runs off the end. For i = 0 the start is
		// 158, for i = 1 it is 4623.
		if (blk_request(BLK_T_IN, read_sector(i), buf, 4096)) {
			failed++;
			continue;
		}
		crc = crc32_le(crc, buf, 4096);
	}
	kfree(buf);
	KTEST_EXPECT_EQ(t, failed, 0);
	KTEST_EXPECT_EQ(t, ~crc, ktest_param_ull("ktest.vblk_crc", 0));
}

void writes_read_back(struct ktest *t)
{
	if (!bring_up(t))
		return;
	auto *out = (u8 *)kmalloc(4096, GFP_KERNEL), *in = (u8 *)kmalloc(4096, GFP_KERNEL);
	if (!out || !in)
		goto done;
	{
		// The first sector, an unaligned start that overlaps the previous write at sector 7, and
		// the last 8 sectors. The braces keep this initialisation out of the way of the goto
		// above.
		const u64 sectors[] = {0, 7, 8192 - 8};
		for (u64 s : sectors) {
			for (int i = 0; i < 4096; i++)
				out[i] = (u8)(s * 31 + i);
			KTEST_EXPECT_EQ(t, blk_request(BLK_T_OUT, s, out, 4096), 0);
			// Cleared so that the bytes of an earlier round cannot pass for this read. The pattern
			// also starts differently for each sector: at 0, 217 and 8.
			memset(in, 0, 4096);
			KTEST_EXPECT_EQ(t, blk_request(BLK_T_IN, s, in, 4096), 0);
			KTEST_EXPECT(t, memcmp(in, out, 4096) == 0);
		}
	}
done:
	kfree(out);
	kfree(in);
}

void serial_from_get_id(struct ktest *t)
{
	if (!bring_up(t))
		return;
	char id[20] = {};
	KTEST_EXPECT_EQ(t, blk_request(BLK_T_GET_ID, 0, id, sizeof(id)), 0);
	// Bounded by the array size, because an identifier that fills all 20 bytes has no terminator.
	KTEST_EXPECT(t, strncmp(id, "ombri-vq", sizeof(id)) == 0);
}

// Lives on the stack of completion_on_another_cpu, which waits for done before it returns;
// submit_on_cpu must therefore not touch it after complete().
struct submit_arg {
	struct completion done;
	int cpu;
	int err;
};

int submit_on_cpu(void *p)
{
	auto *a = (submit_arg *)p;
	auto *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
	a->cpu = (int)raw_smp_processor_id();
	a->err = buf ? blk_request(BLK_T_IN, 8, buf, 4096) : -ENOMEM;
	kfree(buf);
	complete(&a->done);
	return 0;
}

void completion_on_another_cpu(struct ktest *t)
{
	if (!bring_up(t))
		return;
	// The interrupt goes where the interrupt controller routes it; the request is made
	// from a CPU other than that one.
	int irq_cpu = READ_ONCE(mdev.irq_cpu);
	// CPU 1 unless the interrupt was last seen there, then CPU 2. With no interrupt seen yet (-1)
	// it is also CPU 1.
	unsigned int cpu = irq_cpu == 1 ? 2 : 1;
	submit_arg a;
	init_completion(&a.done);
	struct task_struct *task = kthread_create_on_cpu(submit_on_cpu, &a, cpu, "vblk/%u");
	if (IS_ERR(task))
		return ktest_fail(t, __FILE__, __LINE__, "no task");
	wake_up_process(task);
	wait_for_completion(&a.done);
	KTEST_EXPECT_EQ(t, a.err, 0);
	KTEST_EXPECT_EQ(t, a.cpu, cpu);
	// Read again, since the request just made has raised an interrupt of its own.
	KTEST_EXPECT(t, READ_ONCE(mdev.irq_cpu) >= 0 && READ_ONCE(mdev.irq_cpu) != a.cpu);
}

// seeded_reads_match stands before writes_read_back because the writes change disk contents that
// the expected CRC covers.
const struct ktest_case virtio_blk_cases[] = {
	KTEST_CASE(device_files),
	KTEST_CASE(seeded_reads_match),
	KTEST_CASE(writes_read_back),
	KTEST_CASE(serial_from_get_id),
	KTEST_CASE(completion_on_another_cpu),
	{},
};
KTEST_SUITE(virtio_blk, virtio_blk_cases);

} // namespace
