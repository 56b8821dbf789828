// Memory pressure: reclaim reports how much it scanned and reclaimed per group; every
// window of 512 scanned pages is turned into a level (low, medium, critical) by the share
// that could not be reclaimed, and the listeners registered on the group and its ancestors
// are signalled from a work item, never from reclaim itself. A group whose own reclaim is
// inefficient also flags socket pressure for a second.
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/memcontrol.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>

#include "memcontrol_internal.h"

namespace {

constexpr unsigned long vmpressure_win = 512; /* 32 reclaim batches of 16 */
constexpr unsigned int vmpressure_level_med = 60;
constexpr unsigned int vmpressure_level_critical = 95;
constexpr int vmpressure_level_critical_prio = 3; /* ilog2(100 / 10) */

const char *const vmpressure_str_levels[] = {"low", "medium", "critical"};
const char *const vmpressure_str_modes[] = {"default", "hierarchy", "local"};

struct vmpressure_signal_level {
	struct eventfd_ctx *efd;
	enum vmpressure_levels level;
	enum vmpressure_modes mode;
	struct list_head node;
};

struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(vmpressure_to_css(vmpr));
	memcg = parent_mem_cgroup(memcg);
	return memcg ? memcg_to_vmpressure(memcg) : NULL;
}

bool vmpressure_event(struct vmpressure *vmpr, enum vmpressure_levels level, bool ancestor, bool signalled)
{
	bool ret = false;
	struct vmpressure_signal_level *ev;
	mutex_lock(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ancestor && ev->mode == VMPRESSURE_LOCAL)
			continue;
		if (signalled && ev->mode == VMPRESSURE_NO_PASSTHROUGH)
			continue;
		if (level < ev->level)
			continue;
		eventfd_signal(ev->efd, 1);
		ret = true;
	}
	mutex_unlock(&vmpr->events_lock);
	return ret;
}

void vmpressure_deliver_work(struct work_struct *work)
{
	struct vmpressure *vmpr = container_of(work, struct vmpressure, work);
	spin_lock(&vmpr->sr_lock);
	// Another run may have taken this window already.
	unsigned long scanned = vmpr->tree_scanned;
	if (!scanned) {
		spin_unlock(&vmpr->sr_lock);
		return;
	}
	unsigned long reclaimed = vmpr->tree_reclaimed;
	vmpr->tree_scanned = 0;
	vmpr->tree_reclaimed = 0;
	spin_unlock(&vmpr->sr_lock);
	enum vmpressure_levels level = vmpressure_calc_level(scanned, reclaimed);
	bool ancestor = false, signalled = false;
	do {
		if (vmpressure_event(vmpr, level, ancestor, signalled))
			signalled = true;
		ancestor = true;
	} while ((vmpr = vmpressure_parent(vmpr)));
}

// The index of text in names, or -EINVAL.
int match_word(const char *const *names, int n, const char *text)
{
	for (int i = 0; i < n; i++)
		if (!strcmp(names[i], text))
			return i;
	return -EINVAL;
}

} // namespace

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
	if (!memcg)
		memcg = root_mem_cgroup;
	return &memcg->vmpressure;
}

struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr)
{
	return &container_of(vmpr, struct mem_cgroup, vmpressure)->css;
}

enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
	unsigned long pressure = 0;
	// Reclaim may free more than it scanned (lazily freed pages, whole huge pages): no
	// pressure then.
	if (reclaimed < scanned) {
		unsigned long scale = scanned + reclaimed;
		pressure = scale - (reclaimed * scale / scanned);
		pressure = pressure * 100 / scale;
	}
	if (pressure >= vmpressure_level_critical)
		return VMPRESSURE_CRITICAL;
	if (pressure >= vmpressure_level_med)
		return VMPRESSURE_MEDIUM;
	return VMPRESSURE_LOW;
}

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed)
{
	if (mem_cgroup_disabled())
		return;
	// Only reclaim for requests that could have been served from reclaimable memory
	// speaks of pressure.
	if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
		return;
	if (!scanned)
		return;
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	if (tree) {
		spin_lock(&vmpr->sr_lock);
		scanned = vmpr->tree_scanned += scanned;
		vmpr->tree_reclaimed += reclaimed;
		spin_unlock(&vmpr->sr_lock);
		if (scanned < vmpressure_win)
			return;
		schedule_work(&vmpr->work);
		return;
	}
	if (!memcg || mem_cgroup_is_root(memcg))
		return;
	spin_lock(&vmpr->sr_lock);
	scanned = vmpr->scanned += scanned;
	reclaimed = vmpr->reclaimed += reclaimed;
	if (scanned < vmpressure_win) {
		spin_unlock(&vmpr->sr_lock);
		return;
	}
	vmpr->scanned = vmpr->reclaimed = 0;
	spin_unlock(&vmpr->sr_lock);
	if (vmpressure_calc_level(scanned, reclaimed) > VMPRESSURE_LOW)
		WRITE_ONCE(memcg->socket_pressure, jiffies + HZ);
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
	if (prio > vmpressure_level_critical_prio)
		return;
	// Reclaim that went this deep is critical whatever it freed.
	vmpressure(gfp, memcg, true, vmpressure_win, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	// At most 19 characters are looked at: a valid text ("critical,hierarchy") and one more.
	char spec[sizeof("critical") + sizeof("hierarchy") + 1];
	memcg_copy_args(spec, sizeof(spec), args);
	char *mode_text = strchr(spec, ',');
	if (mode_text)
		*mode_text++ = '\0';
	int level = match_word(vmpressure_str_levels, VMPRESSURE_NUM_LEVELS, spec);
	if (level < 0)
		return level;
	int mode = VMPRESSURE_NO_PASSTHROUGH;
	if (mode_text) {
		mode = match_word(vmpressure_str_modes, VMPRESSURE_NUM_MODES, mode_text);
		if (mode < 0)
			return mode;
	}
	auto *ev = static_cast<struct vmpressure_signal_level *>(kmalloc(sizeof(struct vmpressure_signal_level), GFP_KERNEL));
	if (!ev)
		return -ENOMEM;
	ev->efd = eventfd;
	ev->level = (enum vmpressure_levels)level;
	ev->mode = (enum vmpressure_modes)mode;
	mutex_lock(&vmpr->events_lock);
	list_add(&ev->node, &vmpr->events);
	mutex_unlock(&vmpr->events_lock);
	return 0;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	struct vmpressure_signal_level *ev;
	mutex_lock(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ev->efd != eventfd)
			continue;
		list_del(&ev->node);
		kfree(ev);
		break;
	}
	mutex_unlock(&vmpr->events_lock);
}

void vmpressure_init(struct vmpressure *vmpr)
{
	spin_lock_init(&vmpr->sr_lock);
	mutex_init(&vmpr->events_lock);
	INIT_LIST_HEAD(&vmpr->events);
	INIT_WORK(&vmpr->work, vmpressure_deliver_work);
}

void vmpressure_cleanup(struct vmpressure *vmpr)
{
	// The work may still reach this group's listeners: it finishes first.
	flush_work(&vmpr->work);
}
