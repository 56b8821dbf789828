/* Virtqueues: the split ring and the packed ring as the virtio standard lays them out in
 * memory shared with the device, and the driver-side operations over them. Every field the
 * device reads or writes is little-endian and goes through the byte-order accessors. */
#ifndef OMBRI_VIRTIO_RING_H
#define OMBRI_VIRTIO_RING_H

#include <ombri/byteorder.h>
#include <ombri/gfp.h>
#include <ombri/irqreturn.h>
#include <ombri/list.h>
#include <ombri/types.h>

/* Split descriptor flags. */
#define VRING_DESC_F_NEXT 1
#define VRING_DESC_F_WRITE 2
#define VRING_DESC_F_INDIRECT 4
/* Used ring flags: the device needs no notification. */
#define VRING_USED_F_NO_NOTIFY 1
/* Available ring flags: the driver wants no interrupt. */
#define VRING_AVAIL_F_NO_INTERRUPT 1

/* Packed descriptor flag bits (bit numbers) and event-suppression values. */
#define VRING_PACKED_DESC_F_AVAIL 7
#define VRING_PACKED_DESC_F_USED 15
#define VRING_PACKED_EVENT_FLAG_ENABLE 0x0
#define VRING_PACKED_EVENT_FLAG_DISABLE 0x1
#define VRING_PACKED_EVENT_FLAG_DESC 0x2
#define VRING_PACKED_EVENT_F_WRAP_CTR 15

/* Ring features (bit numbers). */
#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29

struct vring_desc {
	__le64 addr;
	__le32 len;
	__le16 flags;
	__le16 next;
};
static_assert(sizeof(struct vring_desc) == 16, "a split descriptor is 16 bytes");

struct vring_avail {
	__le16 flags;
	__le16 idx;
	__le16 ring[];
};
static_assert(sizeof(struct vring_avail) == 4, "available ring header");

struct vring_used_elem {
	__le32 id;
	__le32 len;
};
static_assert(sizeof(struct vring_used_elem) == 8, "a used element is 8 bytes");

struct vring_used {
	__le16 flags;
	__le16 idx;
	struct vring_used_elem ring[];
};
static_assert(sizeof(struct vring_used) == 4, "used ring header");

struct vring {
	unsigned int num;
	struct vring_desc *desc;
	struct vring_avail *avail;
	struct vring_used *used;
};

struct vring_packed_desc_event {
	__le16 off_wrap;
	__le16 flags;
};
static_assert(sizeof(struct vring_packed_desc_event) == 4, "an event-suppression area is 4 bytes");

struct vring_packed_desc {
	__le64 addr;
	__le32 len;
	__le16 id;
	__le16 flags;
};
static_assert(sizeof(struct vring_packed_desc) == 16, "a packed descriptor is 16 bytes");

/* The used-event word trails the available ring, the avail-event word the used ring. */
#define vring_used_event(vr) ((vr)->avail->ring[(vr)->num])
#define vring_avail_event(vr) (*(__le16 *)&(vr)->used->ring[(vr)->num])

static inline void vring_init(struct vring *vr, unsigned int num, void *p, unsigned long align)
{
	vr->num = num;
	vr->desc = (struct vring_desc *)p;
	vr->avail = (struct vring_avail *)((char *)p + num * sizeof(struct vring_desc));
	uintptr_t used = (uintptr_t)&vr->avail->ring[num] + sizeof(__le16) + align - 1;
	vr->used = (struct vring_used *)(used & ~((uintptr_t)align - 1));
}

static inline unsigned int vring_size(unsigned int num, unsigned long align)
{
	return (unsigned int)(((sizeof(struct vring_desc) * num + sizeof(__le16) * (3 + num) + align - 1) & ~(align - 1)) +
			      sizeof(__le16) * 3 + sizeof(struct vring_used_elem) * num);
}

/* The standard's event-index rule: notify when event_idx lies in [old, new). */
static inline int vring_need_event(u16 event_idx, u16 new_idx, u16 old)
{
	return (u16)(new_idx - event_idx - 1) < (u16)(new_idx - old);
}

struct virtio_device;
struct scatterlist;

struct virtqueue {
	struct list_head list;
	void (*callback)(struct virtqueue *vq);
	const char *name;
	struct virtio_device *vdev;
	unsigned int index;
	unsigned int num_free;
	void *priv;
};

typedef bool vq_notify_fn(struct virtqueue *vq);
typedef void vq_callback_t(struct virtqueue *vq);

__BEGIN_DECLS
struct virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
					 struct virtio_device *vdev, bool weak_barriers, bool may_reduce_num, bool ctx,
					 vq_notify_fn *notify, vq_callback_t *callback, const char *name);
struct virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
				      struct virtio_device *vdev, bool weak_barriers, bool ctx, void *pages,
				      vq_notify_fn *notify, vq_callback_t *callback, const char *name);
struct virtqueue *__vring_new_virtqueue(unsigned int index, struct vring vring, struct virtio_device *vdev,
					bool weak_barriers, bool ctx, vq_notify_fn *notify, vq_callback_t *callback,
					const char *name);
void vring_del_virtqueue(struct virtqueue *vq);
void vring_transport_features(struct virtio_device *vdev);
irqreturn_t vring_interrupt(int irq, void *vq);

int virtqueue_add_sgs(struct virtqueue *vq, struct scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs,
		      void *data, gfp_t gfp);
int virtqueue_add_outbuf(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, gfp_t gfp);
int virtqueue_add_inbuf(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, gfp_t gfp);
int virtqueue_add_inbuf_ctx(struct virtqueue *vq, struct scatterlist *sg, unsigned int num, void *data, void *ctx,
			    gfp_t gfp);
bool virtqueue_kick_prepare(struct virtqueue *vq);
bool virtqueue_notify(struct virtqueue *vq);
bool virtqueue_kick(struct virtqueue *vq);
void *virtqueue_get_buf_ctx(struct virtqueue *vq, unsigned int *len, void **ctx);
void *virtqueue_get_buf(struct virtqueue *vq, unsigned int *len);
void virtqueue_disable_cb(struct virtqueue *vq);
unsigned int virtqueue_enable_cb_prepare(struct virtqueue *vq);
bool virtqueue_poll(struct virtqueue *vq, unsigned int last_used_idx);
bool virtqueue_enable_cb(struct virtqueue *vq);
bool virtqueue_enable_cb_delayed(struct virtqueue *vq);
void *virtqueue_detach_unused_buf(struct virtqueue *vq);
unsigned int virtqueue_get_vring_size(struct virtqueue *vq);
bool virtqueue_is_broken(struct virtqueue *vq);
void virtio_break_device(struct virtio_device *dev);
dma_addr_t virtqueue_get_desc_addr(struct virtqueue *vq);
dma_addr_t virtqueue_get_avail_addr(struct virtqueue *vq);
dma_addr_t virtqueue_get_used_addr(struct virtqueue *vq);
const struct vring *virtqueue_get_vring(struct virtqueue *vq);
size_t virtio_max_dma_size(struct virtio_device *vdev);
__END_DECLS

#endif
