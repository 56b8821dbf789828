// Managed device resources. A record is one allocation: a header linking it into the device's
// list, then the payload 128 bytes in, so that a payload is as aligned as any kmalloc buffer
// and may be handed to DMA. The release callback names the record's kind.
#include <ombri/device.h>
#include <ombri/bug.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/kasprintf.h>
#include <ombri/sprintf.h>
#include <ombri/percpu.h>
#include <ombri/gfp.h>


namespace {

constexpr size_t devres_payload_offset = 128;

struct devres_header {
	struct list_head entry;
	dr_release_t release;
};

struct devres_record {
	struct devres_header node;
	u8 pad[devres_payload_offset - sizeof(struct devres_header)];
	u8 data[];
};
static_assert(offsetof(devres_record, data) == devres_payload_offset, "payloads start 128 bytes in");

struct devres_group_record {
	struct devres_header node[2]; /* opening, closing marker */
	void *id;
	int color;
};
static_assert(sizeof(devres_group_record) <= 64, "a group is one 64-byte object");

devres_record *record_of(void *payload) { return container_of((u8(*)[0])payload, devres_record, data); }

} // namespace

extern "C" {

static void devres_group_begin_mark(struct device *, void *) {}
static void devres_group_end_mark(struct device *, void *) {}

}

namespace {

devres_group_record *group_of_marker(devres_header *node)
{
	if (node->release == devres_group_begin_mark)
		return container_of(node, devres_group_record, node[0]);
	if (node->release == devres_group_end_mark)
		return container_of(node, devres_group_record, node[1]);
	return nullptr;
}

void *payload_of(devres_header *node) { return container_of(node, devres_record, node)->data; }

devres_header *find_locked(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres_header *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != release)
			continue;
		if (match && !match(dev, payload_of(node), match_data))
			continue;
		return node;
	}
	return nullptr;
}

void add_locked(struct device *dev, devres_header *node)
{
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

// Releases [first, end): ordinary records in the span go at once; a group goes with them only
// when both its markers lie in the span (or it is still open and its opening marker does).
int release_span(struct device *dev, struct list_head *first, struct list_head *end, unsigned long flags)
{
	LIST_HEAD(todo);
	int cnt = 0, nr_groups = 0;
	struct list_head *cur, *next;

	for (cur = first, next = cur->next; cur != end; cur = next, next = next->next) {
		devres_header *node = container_of(cur, devres_header, entry);
		devres_group_record *grp = group_of_marker(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (first == cur)
				first = next;
			list_move_tail(cur, &todo);
			cnt++;
		}
	}
	if (nr_groups) {
		for (cur = first, next = cur->next; cur != end; cur = next, next = next->next) {
			devres_header *node = container_of(cur, devres_header, entry);
			devres_group_record *grp = group_of_marker(node);
			BUG_ON(!grp || list_empty(&grp->node[0].entry));
			grp->color++;
			if (list_empty(&grp->node[1].entry))
				grp->color++;
			BUG_ON(grp->color <= 0 || grp->color > 2);
			if (grp->color == 2) {
				list_move_tail(&grp->node[0].entry, &todo);
				list_del_init(&grp->node[1].entry);
			}
		}
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);

	devres_header *node, *tmp;
	list_for_each_entry_safe_reverse(node, tmp, &todo, entry) {
		node->release(dev, payload_of(node));
		kfree(node);
	}
	return cnt;
}

devres_group_record *find_group(struct device *dev, void *id)
{
	devres_header *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != devres_group_begin_mark)
			continue;
		devres_group_record *grp = container_of(node, devres_group_record, node[0]);
		if (id ? grp->id == id : list_empty(&grp->node[1].entry))
			return grp;
	}
	return nullptr;
}

} // namespace

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	(void)nid;
	(void)name;
	size_t tot;
	if (__builtin_add_overflow(size, devres_payload_offset, &tot))
		return nullptr;
	auto *dr = (devres_record *)kmalloc(tot, gfp | __GFP_ZERO);
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr->data;
}

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
	return __devres_alloc_node(release, size, gfp, nid, nullptr);
}

void devres_free(void *res)
{
	if (!res)
		return;
	devres_record *dr = record_of(res);
	BUG_ON(!list_empty(&dr->node.entry));
	kfree(dr);
}

void devres_add(struct device *dev, void *res)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_locked(dev, &record_of(res)->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_header *node = find_locked(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return node ? payload_of(node) : nullptr;
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	devres_record *new_dr = record_of(new_res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_header *node = find_locked(dev, new_dr->node.release, match, match_data);
	if (!node) {
		add_locked(dev, &new_dr->node);
		node = &new_dr->node;
		new_res = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_res);
	return payload_of(node);
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_header *node = find_locked(dev, release, match, match_data);
	if (node)
		list_del_init(&node->entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return node ? payload_of(node) : nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *, void *, void *), void *data)
{
	if (!fn)
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_header *node, *tmp;
	list_for_each_entry_safe_reverse(node, tmp, &dev->devres_head, entry) {
		if (node->release != release)
			continue;
		void *payload = payload_of(node);
		if (match && !match(dev, payload, match_data))
			continue;
		fn(dev, payload, data);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = (devres_group_record *)kmalloc(sizeof(devres_group_record), gfp);
	if (!grp)
		return nullptr;
	grp->node[0].release = devres_group_begin_mark;
	grp->node[1].release = devres_group_end_mark;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->id = id ? id : grp;
	grp->color = 0;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_locked(dev, &grp->node[0]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group_record *grp = find_group(dev, id);
	if (grp)
		add_locked(dev, &grp->node[1]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	WARN_ON(!grp);
}

void devres_remove_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group_record *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	WARN_ON(!grp);
	kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group_record *grp = find_group(dev, id);
	if (!grp) {
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		WARN_ON(1);
		return 0;
	}
	struct list_head *first = &grp->node[0].entry;
	struct list_head *end = &dev->devres_head;
	if (!list_empty(&grp->node[1].entry))
		end = grp->node[1].entry.next;
	return release_span(dev, first, end, flags); // drops the lock
}

int devres_drain_device(struct device *dev)
{
	if (WARN_ON(!dev->devres_head.next))
		return -ENODEV;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	return release_span(dev, dev->devres_head.next, &dev->devres_head, flags);
}

// The built-in kinds.
extern "C" {

struct action_devres {
	void *data;
	void (*action)(void *);
};

static void devm_action_invoke(struct device *, void *res)
{
	auto *a = (action_devres *)res;
	a->action(a->data);
}
static int devm_action_matches(struct device *, void *res, void *p)
{
	auto *a = (action_devres *)res, *b = (action_devres *)p;
	return a->action == b->action && a->data == b->data;
}
static void devm_mem_release_nop(struct device *, void *) {}
static int devm_mem_matches(struct device *, void *res, void *p) { return res == p; }

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};
static void devm_pages_free_rec(struct device *, void *res)
{
	auto *p = (pages_devres *)res;
	free_pages(p->addr, p->order);
}
static int devm_pages_matches(struct device *, void *res, void *p)
{
	return ((pages_devres *)res)->addr == ((pages_devres *)p)->addr;
}
static void devm_percpu_free_rec(struct device *, void *res) { free_percpu(*(void __percpu **)res); }
static int devm_percpu_matches(struct device *, void *res, void *p) { return *(void **)res == p; }

} // extern "C"

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	// The record is zeroed by the allocation; only a caller asking for zeroes may rely on it.
	void *p = devres_alloc_node(devm_mem_release_nop, size, gfp, -1);
	if (!p)
		return nullptr;
	devres_add(dev, p);
	return p;
}

void devm_kfree(struct device *dev, const void *p)
{
	if (p && is_kernel_rodata((unsigned long)p))
		return;
	int rc = devres_destroy(dev, devm_mem_release_nop, devm_mem_matches, (void *)p);
	WARN_ON(rc);
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	auto *buf = (char *)devm_kmalloc(dev, size, gfp);
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	if (s && is_kernel_rodata((unsigned long)s))
		return s;
	return devm_kstrdup(dev, s, gfp);
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	auto *p = (char *)devm_kmalloc(dev, (size_t)len + 1, gfp);
	if (p)
		vsnprintf(p, (size_t)len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
	unsigned long addr = __get_free_pages(gfp_mask, order);
	if (!addr)
		return 0;
	auto *p = (pages_devres *)devres_alloc(devm_pages_free_rec, sizeof(pages_devres), GFP_KERNEL);
	if (!p) {
		free_pages(addr, order);
		return 0;
	}
	p->addr = addr;
	p->order = order;
	devres_add(dev, p);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	pages_devres key = {addr, 0};
	WARN_ON(devres_release(dev, devm_pages_free_rec, devm_pages_matches, &key));
}

void __percpu *__devm_alloc_percpu(struct device *dev, size_t size, size_t align)
{
	void __percpu *pcpu = __alloc_percpu(size, align);
	if (!pcpu)
		return nullptr;
	auto *p = (void __percpu **)devres_alloc(devm_percpu_free_rec, sizeof(void *), GFP_KERNEL);
	if (!p) {
		free_percpu(pcpu);
		return nullptr;
	}
	*p = pcpu;
	devres_add(dev, p);
	return pcpu;
}

void devm_free_percpu(struct device *dev, void __percpu *pdata)
{
	WARN_ON(devres_release(dev, devm_percpu_free_rec, devm_percpu_matches, (void *)pdata));
}

int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	auto *a = (action_devres *)devres_alloc(devm_action_invoke, sizeof(action_devres), GFP_KERNEL);
	if (!a)
		return -ENOMEM;
	a->data = data;
	a->action = action;
	devres_add(dev, a);
	return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	action_devres key = {data, action};
	WARN_ON(devres_destroy(dev, devm_action_invoke, devm_action_matches, &key));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	action_devres key = {data, action};
	WARN_ON(devres_release(dev, devm_action_invoke, devm_action_matches, &key));
}
