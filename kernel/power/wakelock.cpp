// User wake locks: named wakeup sources that user space takes through "wake_lock" (held
// until "wake_unlock" names them, or for a time) to keep the system from sleeping. Every new
// name costs a record and a registered source with its class device, so a writer varying
// the name would grow memory without bound: past WL_INACTIVE_MAX inactive records the one
// that changed least recently is freed. Active records are never freed.
#include <ombri/capability.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/pm_wakeup.h>
#include <ombri/rbtree.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/suspend.h>
#include <ombri/sysfs.h>
#include <ombri/timekeeping.h>

namespace {

constexpr unsigned int WL_INACTIVE_MAX = 100;

struct wakelock {
	char *name;
	struct rb_node node;
	struct wakeup_source *ws;
};

DEFINE_MUTEX(wakelocks_lock);
struct rb_root wakelocks_tree = RB_ROOT;

bool wakelock_active(struct wakelock *wl) { return wl->ws->active; }

void wakelock_free(struct wakelock *wl)
{
	rb_erase(&wl->node, &wakelocks_tree);
	wakeup_source_unregister(wl->ws);
	kfree(wl->name);
	kfree(wl);
}

// Keeps at most WL_INACTIVE_MAX - 1 inactive records, making room for one more.
void wakelocks_trim(void)
{
	unsigned int inactive = 0;
	struct wakelock *oldest = nullptr;
	for (struct rb_node *node = rb_first(&wakelocks_tree); node; node = rb_next(node)) {
		struct wakelock *wl = rb_entry(node, struct wakelock, node);
		if (wakelock_active(wl))
			continue;
		inactive++;
		if (!oldest || ktime_before(wl->ws->last_time, oldest->ws->last_time))
			oldest = wl;
	}
	if (inactive >= WL_INACTIVE_MAX && oldest)
		wakelock_free(oldest);
}

// Orders a name of len bytes against a record's name.
int wakelock_cmp(const char *name, size_t len, const struct wakelock *wl)
{
	int diff = strncmp(name, wl->name, len);
	return diff ? diff : (wl->name[len] ? -1 : 0);
}

// The link where a name belongs (*found set when it is there), and its parent.
struct rb_node **wakelock_place(const char *name, size_t len, struct rb_node **parent, struct wakelock **found)
{
	struct rb_node **node = &wakelocks_tree.rb_node;
	*parent = nullptr;
	*found = nullptr;
	while (*node) {
		struct wakelock *wl = rb_entry(*node, struct wakelock, node);
		int diff = wakelock_cmp(name, len, wl);
		if (!diff) {
			*found = wl;
			break;
		}
		*parent = *node;
		node = diff < 0 ? &(*node)->rb_left : &(*node)->rb_right;
	}
	return node;
}

struct wakelock *wakelock_lookup_add(const char *name, size_t len, bool add_if_not_found)
{
	struct rb_node *parent;
	struct wakelock *wl;
	wakelock_place(name, len, &parent, &wl);
	if (wl)
		return wl;
	if (!add_if_not_found)
		return static_cast<struct wakelock *>(ERR_PTR(-EINVAL));
	wakelocks_trim();
	// The trim may have changed the tree's shape: find the place again.
	struct rb_node **node = wakelock_place(name, len, &parent, &wl);
	wl = static_cast<struct wakelock *>(kzalloc(sizeof(*wl), GFP_KERNEL));
	if (!wl)
		return static_cast<struct wakelock *>(ERR_PTR(-ENOMEM));
	wl->name = kstrndup(name, len, GFP_KERNEL);
	if (!wl->name) {
		kfree(wl);
		return static_cast<struct wakelock *>(ERR_PTR(-ENOMEM));
	}
	wl->ws = wakeup_source_register(nullptr, wl->name);
	if (!wl->ws) {
		kfree(wl->name);
		kfree(wl);
		return static_cast<struct wakelock *>(ERR_PTR(-ENOMEM));
	}
	wl->ws->last_time = ktime_get();
	rb_link_node(&wl->node, parent, node);
	rb_insert_color(&wl->node, &wakelocks_tree);
	return wl;
}

} // namespace

ssize_t pm_show_wakelocks(char *buf, bool show_active)
{
	int n = 0;
	mutex_lock(&wakelocks_lock);
	for (struct rb_node *node = rb_first(&wakelocks_tree); node; node = rb_next(node)) {
		struct wakelock *wl = rb_entry(node, struct wakelock, node);
		if (wakelock_active(wl) == show_active)
			n += sysfs_emit_at(buf, n, "%s ", wl->name);
	}
	n += sysfs_emit_at(buf, n, "\n");
	mutex_unlock(&wakelocks_lock);
	return n;
}

int pm_wake_lock(const char *buf)
{
	if (!capable(CAP_BLOCK_SUSPEND))
		return -EPERM;
	const char *str = buf;
	while (*str && !isspace(*str))
		str++;
	size_t len = (size_t)(str - buf);
	if (!len)
		return -EINVAL;
	u64 timeout_ns = 0;
	bool timed = *str && *str != '\n';
	if (timed) {
		// The rest is the hold time in nanoseconds.
		str = skip_spaces(str);
		if (kstrtou64(str, 10, &timeout_ns))
			return -EINVAL;
	}
	mutex_lock(&wakelocks_lock);
	struct wakelock *wl = wakelock_lookup_add(buf, len, true);
	int error = 0;
	if (IS_ERR(wl)) {
		error = (int)PTR_ERR(wl);
	} else if (timed) {
		// A hold longer than the event's millisecond count can say is held as long as it can.
		u64 timeout_ms = timeout_ns / NSEC_PER_MSEC + (timeout_ns % NSEC_PER_MSEC ? 1 : 0);
		__pm_wakeup_event(wl->ws, timeout_ms > UINT_MAX ? UINT_MAX : (unsigned int)timeout_ms);
	} else {
		__pm_stay_awake(wl->ws);
	}
	mutex_unlock(&wakelocks_lock);
	return error;
}

int pm_wake_unlock(const char *buf)
{
	if (!capable(CAP_BLOCK_SUSPEND))
		return -EPERM;
	size_t len = strlen(buf);
	if (len && buf[len - 1] == '\n')
		len--;
	if (!len)
		return -EINVAL;
	mutex_lock(&wakelocks_lock);
	struct wakelock *wl = wakelock_lookup_add(buf, len, false);
	int error = 0;
	if (IS_ERR(wl))
		error = (int)PTR_ERR(wl);
	else
		__pm_relax(wl->ws);
	mutex_unlock(&wakelocks_lock);
	return error;
}
