// Flip buffers: drivers append received characters to a chain of chunks in interrupt
// context and push; a work item on the unbound workqueue hands what was committed to the
// port's client. One producer (serialised by the driver) and one consumer (under the
// buffer mutex) run at once: the producer publishes `commit` and `next` with release
// stores, the consumer reads them with acquire loads.
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>

namespace {

constexpr int MIN_TTYB_SIZE = 256;
constexpr int TTYB_ALIGN_MASK = 255;
constexpr int TTYB_DEFAULT_MEM_LIMIT = 640 * 1024;

// One insertion step: half a page less the header, rounded down to a chunk's multiple.
constexpr int TTY_FLIP_STEP = ((4096 / 2) - (int)sizeof(struct tty_buffer)) & ~TTYB_ALIGN_MASK;
static_assert(TTY_FLIP_STEP == 1792);

void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = (int)size;
	p->next = nullptr;
	p->commit = 0;
	p->read = 0;
	p->flags = 0;
}

struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct llist_node *free;
	struct tty_buffer *p;

	size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
	if (size <= MIN_TTYB_SIZE) {
		free = llist_del_first(&port->buf.free);
		if (free) {
			p = llist_entry(free, struct tty_buffer, free);
			goto found;
		}
	}
	// A flood of input stops here instead of eating memory.
	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
	if (!p)
		return nullptr;
found:
	tty_buffer_reset(p, size);
	atomic_add((int)size, &port->buf.mem_used);
	return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;
	WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
	if (b->size > MIN_TTYB_SIZE)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail, *n;
	int left, change;

	// An all-normal chunk may use its unused flag area as character space.
	if (b->flags & TTYB_NORMAL)
		left = 2 * b->size - b->used;
	else
		left = b->size - b->used;

	change = (b->flags & TTYB_NORMAL) && (~flags & TTYB_NORMAL);
	if (change || left < (int)size) {
		n = tty_buffer_alloc(port, size);
		if (n != nullptr) {
			n->flags = flags;
			buf->tail = n;
			// The consumer must see all of b's data before it can move on to n.
			smp_store_release(&b->commit, b->used);
			smp_store_release(&b->next, n);
		} else if (change) {
			size = 0;
		} else {
			size = (size_t)left;
		}
	}
	return (int)size;
}

int receive_buf(struct tty_port *port, struct tty_buffer *head, int count)
{
	unsigned char *p = char_buf_ptr(head, head->read);
	const char *f = nullptr;
	if (~head->flags & TTYB_NORMAL)
		f = flag_buf_ptr(head, head->read);

	int n = port->client_ops->receive_buf(port, p, f, (size_t)count);
	if (n > 0)
		memset(p, 0, (size_t)n);
	return n;
}

} // namespace

extern "C" {

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;
	struct llist_node *llist;
	unsigned int freed = 0;
	int still_used;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += (unsigned int)p->size;
		if (p->size > 0)
			kfree(p);
	}
	llist = llist_del_all(&buf->free);
	while (llist) {
		p = llist_entry(llist, struct tty_buffer, free);
		llist = llist->next;
		kfree(p);
	}

	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;

	still_used = atomic_xchg(&buf->mem_used, 0);
	WARN((unsigned int)still_used != freed, "we still have not freed %d bytes!", still_used - (int)freed);
}

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	// The work does not feed while priority is raised; the tail stays for the producer.
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = buf->head->commit;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, 0);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag, size_t size)
{
	int copied = 0;
	do {
		int goal = (int)min_t(size_t, size - (size_t)copied, (size_t)TTY_FLIP_STEP);
		int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
		int space = __tty_buffer_request_room(port, (size_t)goal, flags);
		struct tty_buffer *tb = port->buf.tail;
		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), flag, (size_t)space);
		tb->used += space;
		copied += space;
		chars += space;
	} while (unlikely((size_t)copied < size));
	return copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags, size_t size)
{
	int copied = 0;
	do {
		int goal = (int)min_t(size_t, size - (size_t)copied, (size_t)TTY_FLIP_STEP);
		int space = tty_buffer_request_room(port, (size_t)goal);
		struct tty_buffer *tb = port->buf.tail;
		if (unlikely(space == 0))
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, (size_t)space);
		memcpy(flag_buf_ptr(tb, tb->used), flags, (size_t)space);
		tb->used += space;
		copied += space;
		chars += space;
		flags += space;
	} while (unlikely((size_t)copied < size));
	return copied;
}

int __tty_insert_flip_char(struct tty_port *port, unsigned char ch, char flag)
{
	int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
	if (!__tty_buffer_request_room(port, 1, flags))
		return 0;
	struct tty_buffer *tb = port->buf.tail;
	if (~tb->flags & TTYB_NORMAL)
		*flag_buf_ptr(tb, tb->used) = flag;
	*char_buf_ptr(tb, tb->used++) = ch;
	return 1;
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
	int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (~tb->flags & TTYB_NORMAL)
			memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, (size_t)space);
		tb->used += space;
	}
	return space;
}

void tty_schedule_flip(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	// Paired with the consumer's acquire of commit: the data written before it are seen.
	smp_store_release(&buf->tail->commit, buf->tail->used);
	queue_work(system_unbound_wq, &buf->work);
}

void tty_flip_buffer_push(struct tty_port *port) { tty_schedule_flip(port); }

int tty_insert_flip_string_and_push_buffer(struct tty_port *port, const unsigned char *chars, size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	int size_ = tty_insert_flip_string(port, chars, size);
	if (size_)
		smp_store_release(&buf->tail->commit, buf->tail->used);
	spin_unlock_irqrestore(&port->lock, flags);
	queue_work(system_unbound_wq, &buf->work);
	return size_;
}

void tty_flip_work_fn(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);
	while (1) {
		struct tty_buffer *head = buf->head;
		struct tty_buffer *next;
		int count;

		// An exclusive user (flush, TIOCSTI, a discipline switch) wants the buffers.
		if (atomic_read(&buf->priority))
			break;

		// next before commit: a chunk whose successor exists is committed in full.
		next = smp_load_acquire(&head->next);
		count = smp_load_acquire(&head->commit) - head->read;
		if (!count) {
			if (next == nullptr)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}

		count = receive_buf(port, head, count);
		if (!count)
			break;
		head->read += count;
	}
	mutex_unlock(&buf->lock);
}

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, tty_flip_work_fn);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < MIN_TTYB_SIZE)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return max(space, 0);
}

void tty_buffer_set_lock_subclass(struct tty_port *) {}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	int restart = buf->head->commit != buf->head->read;
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->work);
}

bool tty_buffer_restart_work(struct tty_port *port) { return queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_cancel_work(struct tty_port *port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(struct tty_port *port) { flush_work(&port->buf.work); }

}
