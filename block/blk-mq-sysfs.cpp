// The "mq" directory of a multi-queue queue: one directory per hardware context that
// serves CPUs, with its tag counts and CPU list, and one per served CPU inside it.
//
// The contexts' memory belongs to the queue and goes with the queue's release; the
// kobjects here are only their names in sysfs. Each release therefore just resets its
// kobject, so that a context can be registered again after a change of hardware queues.
#include <ombri/blk-mq.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/kobject.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#include "blk-mq.h"
#include "blk.h"

static void blk_mq_sysfs_reset(struct kobject *kobj) { memset(kobj, 0, sizeof(*kobj)); }

struct blk_mq_hw_ctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
};

static ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct blk_mq_hw_ctx_sysfs_entry *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
	struct request_queue *q = hctx->queue;
	if (!entry->show)
		return -EIO;
	mutex_lock(&q->sysfs_lock);
	ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->show(hctx, page);
	mutex_unlock(&q->sysfs_lock);
	return res;
}

/* Every attribute here is read-only. */
static ssize_t blk_mq_hw_sysfs_store(struct kobject *, struct attribute *, const char *, size_t) { return -EIO; }

static ssize_t blk_mq_hw_sysfs_nr_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", hctx->tags->nr_tags);
}
static ssize_t blk_mq_hw_sysfs_nr_reserved_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", hctx->tags->nr_reserved_tags);
}

// The list stops at the first CPU that does not fit, so the newline always does.
static ssize_t blk_mq_hw_sysfs_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	const size_t size = PAGE_SIZE - 1;
	size_t pos = 0;
	bool first = true;
	int i;
	for_each_cpu(i, &hctx->cpumask) {
		int ret = first ? snprintf(page + pos, size - pos, "%u", (unsigned)i)
				: snprintf(page + pos, size - pos, ", %u", (unsigned)i);
		if (ret < 0 || (size_t)ret >= size - pos)
			break;
		pos += (size_t)ret;
		first = false;
	}
	page[pos++] = '\n';
	page[pos] = 0;
	return (ssize_t)pos;
}

static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_tags = {{"nr_tags", 0444}, blk_mq_hw_sysfs_nr_tags_show};
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_nr_reserved_tags = {{"nr_reserved_tags", 0444},
									   blk_mq_hw_sysfs_nr_reserved_tags_show};
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_cpus = {{"cpu_list", 0444}, blk_mq_hw_sysfs_cpus_show};

static struct attribute *default_hw_ctx_attrs[] = {
	&blk_mq_hw_sysfs_nr_tags.attr,
	&blk_mq_hw_sysfs_nr_reserved_tags.attr,
	&blk_mq_hw_sysfs_cpus.attr,
	nullptr,
};

static const struct sysfs_ops blk_mq_hw_sysfs_ops = {
	.show = blk_mq_hw_sysfs_show,
	.store = blk_mq_hw_sysfs_store,
};

static const struct kobj_type blk_mq_ktype = {
	.release = blk_mq_sysfs_reset,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
	.reserved = {},
};
static const struct kobj_type blk_mq_ctx_ktype = blk_mq_ktype;
static const struct kobj_type blk_mq_hw_ktype = {
	.release = blk_mq_sysfs_reset,
	.sysfs_ops = &blk_mq_hw_sysfs_ops,
	.default_attrs = default_hw_ctx_attrs,
	.default_groups = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
	.reserved = {},
};

// Takes a context out of sysfs: its CPUs' directories first, as they hold it.
static void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_ctx *ctx;
	unsigned int i;
	if (!hctx->nr_ctx || !hctx->kobj.state_in_sysfs)
		return;
	hctx_for_each_ctx(hctx, ctx, i) {
		if (ctx->kobj.state_in_sysfs)
			kobject_del(&ctx->kobj);
		if (ctx->kobj.state_initialized)
			kobject_put(&ctx->kobj);
	}
	kobject_del(&hctx->kobj);
	kobject_put(&hctx->kobj);
}

static void blk_mq_put_unadded(struct kobject *kobj)
{
	if (kobj->state_initialized)
		kobject_put(kobj);
}

// A context that serves no CPU has no directory.
static int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	struct blk_mq_ctx *ctx;
	unsigned int i;
	int ret;
	if (!hctx->nr_ctx)
		return 0;
	kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
	ret = kobject_add(&hctx->kobj, q->mq_kobj, "%u", hctx->queue_num);
	if (ret) {
		kobject_put(&hctx->kobj);
		return ret;
	}
	hctx_for_each_ctx(hctx, ctx, i) {
		kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret) {
			blk_mq_put_unadded(&ctx->kobj);
			// Only the directories added before this one are taken out again.
			for (unsigned int j = 0; j < i; j++) {
				kobject_del(&hctx->ctxs[j]->kobj);
				kobject_put(&hctx->ctxs[j]->kobj);
			}
			kobject_del(&hctx->kobj);
			kobject_put(&hctx->kobj);
			return ret;
		}
	}
	return 0;
}

void blk_mq_unregister_dev(struct device *dev, struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i)
		blk_mq_unregister_hctx(hctx);
	kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
	kobject_del(q->mq_kobj);
	kobject_put(q->mq_kobj);
	kobject_put(&dev->kobj);
	q->mq_sysfs_init_done = false;
}

int __blk_mq_register_dev(struct device *dev, struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret;
	WARN_ON_ONCE(!q->kobj.parent);
	kobject_init(q->mq_kobj, &blk_mq_ktype);
	ret = kobject_add(q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
	if (ret < 0) {
		kobject_put(q->mq_kobj);
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(q->mq_kobj, KOBJ_ADD);
	queue_for_each_hw_ctx(q, hctx, i) {
		ret = blk_mq_register_hctx(hctx);
		if (ret)
			goto unreg;
	}
	q->mq_sysfs_init_done = true;
	return 0;
unreg:
	while (i--)
		blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
	kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
	kobject_del(q->mq_kobj);
	kobject_put(q->mq_kobj);
	kobject_put(&dev->kobj);
	return ret;
}

// Around a change of the number of hardware queues the contexts' directories go and
// come back; "mq" itself stays.
void blk_mq_sysfs_unregister(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	mutex_lock(&q->sysfs_dir_lock);
	if (q->mq_sysfs_init_done)
		queue_for_each_hw_ctx(q, hctx, i)
			blk_mq_unregister_hctx(hctx);
	mutex_unlock(&q->sysfs_dir_lock);
}

int blk_mq_sysfs_register(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;
	mutex_lock(&q->sysfs_dir_lock);
	if (q->mq_sysfs_init_done) {
		queue_for_each_hw_ctx(q, hctx, i) {
			ret = blk_mq_register_hctx(hctx);
			if (ret)
				break;
		}
	}
	mutex_unlock(&q->sysfs_dir_lock);
	return ret;
}
