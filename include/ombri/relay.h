/* Relay channels: per-CPU buffers of equal sub-buffers, written by a kernel client on its
 * hot path and read by user space through one file per buffer. */
#ifndef OMBRI_RELAY_H
#define OMBRI_RELAY_H

#include <ombri/bug.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/string.h>
#include <ombri/types.h>
#include <ombri/wait.h>

#define RELAYFS_CHANNEL_VERSION 7
#define RELAY_NAME_MAX 255

struct dentry;
struct file;
struct page;
struct rchan;
struct rchan_buf;

struct rchan_buf {
	void *start;
	void *data;
	size_t offset;
	size_t subbufs_produced;
	size_t subbufs_consumed;
	struct rchan *chan;
	wait_queue_head_t read_wait;
	struct irq_work wakeup_work;
	struct dentry *dentry;
	struct kref kref;
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;
	size_t *padding;
	size_t prev_padding;
	size_t bytes_consumed;
	size_t early_bytes;
	unsigned int cpu;
} __attribute__((aligned(64)));

struct rchan_callbacks {
	/* Nonzero allows the switch to the new sub-buffer. */
	int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
	void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
	void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
					  struct rchan_buf *buf, int *is_global);
	int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
	u32 version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	const struct rchan_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig;
	struct rchan_buf *__percpu *buf;
	int is_global;
	struct list_head list;
	struct dentry *parent;
	int has_base_filename;
	char base_filename[RELAY_NAME_MAX];
};

__BEGIN_DECLS
struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
			 size_t n_subbufs, const struct rchan_callbacks *cb, void *private_data);
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_reset(struct rchan *chan);
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed);
int relay_buf_full(struct rchan_buf *buf);
int relay_prepare_cpu(unsigned int cpu);
extern const struct file_operations relay_file_operations;
__END_DECLS

/* Writes into the current CPU's buffer with local interrupts off: callable from any
 * context. A record that cannot be written is dropped. */
static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rchan_buf *buf = *this_cpu_ptr(chan->buf);
	if (buf->offset + length > buf->chan->subbuf_size)
		length = relay_switch_subbuf(buf, length);
	memcpy((char *)buf->data + buf->offset, data, length);
	buf->offset += length;
	local_irq_restore(flags);
}

/* The same with only preemption off: for clients that never write from interrupts. */
static inline void __relay_write(struct rchan *chan, const void *data, size_t length)
{
	preempt_disable();
	struct rchan_buf *buf = *this_cpu_ptr(chan->buf);
	if (buf->offset + length > buf->chan->subbuf_size)
		length = relay_switch_subbuf(buf, length);
	memcpy((char *)buf->data + buf->offset, data, length);
	buf->offset += length;
	preempt_enable();
}

/* Room for `length` bytes in the current CPU's buffer, or null; the caller keeps the CPU
 * (preemption or interrupts off) until it has filled it. */
static inline void *relay_reserve(struct rchan *chan, size_t length)
{
	struct rchan_buf *buf = *this_cpu_ptr(chan->buf);
	if (buf->offset + length > buf->chan->subbuf_size) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			return NULL;
	}
	void *reserved = (char *)buf->data + buf->offset;
	buf->offset += length;
	return reserved;
}

/* From a subbuf_start callback: keeps a header of `length` bytes at the new sub-buffer's
 * start. */
static inline void subbuf_start_reserve(struct rchan_buf *buf, size_t length)
{
	BUG_ON(length >= buf->chan->subbuf_size - 1);
	buf->offset = length;
}

#endif
