// Statistics providers and their files in "trace_stat": each open rebuilds a sorted table
// of the provider's entries, which the reads walk.
#include <ombri/trace.h>
#include <ombri/errno.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/rbtree.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/tracefs.h>

namespace {

// Serves each registered provider through a seq_file that shows a table built at open time.
// Registration makes a slot and its file; opening walks the provider's first and next into the
// slot's red-black tree, and reads step through that tree in order. All opens of one file share
// the tree, so stat_mutex is held while it is rebuilt, read or emptied on release.
// all_stat_sessions_mutex guards the provider list, the open counts and the unregistered flag,
// which together decide who frees the slot.
struct stat_node {
	struct rb_node node;
	void *stat;
};

// State of one provider. The file's inode points at it through i_private, so it is freed by
// whichever comes last, the unregistration or the final close.
struct stat_tracer_slot {
	struct list_head link;
	struct tracer_stat *ts;
	struct rb_root stat_root;
	struct mutex stat_mutex;
	struct dentry *file;
	// Open files of a provider that went away keep its slot until the last one closes.
	int open_files;
	bool unregistered;
};

LIST_HEAD(all_stat_sessions);
DEFINE_MUTEX(all_stat_sessions_mutex);
struct dentry *stat_dir;

// Postorder visits children before their parent, and the successor is fetched before kfree, so no
// freed node is read and no rebalancing is needed. Resetting the root makes a second call find an
// empty tree.
void stat_tree_empty(struct stat_tracer_slot *slot)
{
	struct rb_node *n = rb_first_postorder(&slot->stat_root);
	while (n) {
		struct rb_node *next = rb_next_postorder(n);
		struct stat_node *s = container_of(n, struct stat_node, node);
		if (slot->ts->release)
			slot->ts->release(s->stat);
		kfree(s);
		n = next;
	}
	slot->stat_root = RB_ROOT;
}

// Ties and greater entries go left: the in-order walk lists the entries in descending order
// of compare, and with the default compare in the order they were produced.
int stat_insert(struct stat_tracer_slot *slot, void *stat, int (*cmp)(const void *, const void *))
{
	auto *data = (struct stat_node *)kzalloc(sizeof(struct stat_node), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->stat = stat;
	struct rb_node **link = &slot->stat_root.rb_node, *parent = nullptr;
	while (*link) {
		struct stat_node *that = container_of(*link, struct stat_node, node);
		parent = *link;
		// Entries 5, 9, 5 are listed as 9, then the second 5, then the first.
		link = cmp(data->stat, that->stat) >= 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, &slot->stat_root);
	return 0;
}

int dummy_cmp(const void *p1, const void *p2) { return -1; }

int stat_rebuild(struct stat_tracer_slot *slot)
{
	struct tracer_stat *ts = slot->ts;
	int ret = 0;
	mutex_lock(&slot->stat_mutex);
	stat_tree_empty(slot);
	// The default is stored in the provider itself, so stat_insert can call compare without a null
	// check.
	if (!ts->compare)
		ts->compare = dummy_cmp;
	void *stat = ts->first(ts);
	// A null first entry means an empty table, which is still a successful open.
	if (stat) {
		ret = stat_insert(slot, stat, ts->compare);
		// i is the index of the wanted entry: next gets the previous entry with 1 for the second,
		// 2 for the third, until it returns null.
		for (int i = 1; !ret; i++) {
			stat = ts->next(stat, i);
			if (!stat)
				break;
			ret = stat_insert(slot, stat, ts->compare);
		}
		// A failed insert drops the entries gathered so far, so a failed open leaves no partial
		// table behind.
		if (ret)
			stat_tree_empty(slot);
	}
	mutex_unlock(&slot->stat_mutex);
	return ret;
}

void *stat_seq_start(struct seq_file *m, loff_t *pos)
{
	struct stat_tracer_slot *slot = (struct stat_tracer_slot *)m->private_;
	// Held until stat_seq_stop, which seq_file calls even when start returned null. No rebuild or
	// release can free nodes in the middle of a read pass.
	mutex_lock(&slot->stat_mutex);
	loff_t n = *pos;
	// With headers, position 0 is the header line and the entries begin at 1: position 3 becomes n
	// = 2, the third node. stat_seq_next counts the same way, so a read can resume at a saved
	// position.
	if (slot->ts->headers) {
		if (n == 0)
			return SEQ_START_TOKEN;
		n--;
	}
	struct rb_node *node = rb_first(&slot->stat_root);
	for (; node && n > 0; n--)
		node = rb_next(node);
	return node;
}

void *stat_seq_next(struct seq_file *m, void *p, loff_t *pos)
{
	struct stat_tracer_slot *slot = (struct stat_tracer_slot *)m->private_;
	(*pos)++;
	if (p == SEQ_START_TOKEN)
		return rb_first(&slot->stat_root);
	return rb_next((struct rb_node *)p);
}

void stat_seq_stop(struct seq_file *m, void *p)
{
	struct stat_tracer_slot *slot = (struct stat_tracer_slot *)m->private_;
	mutex_unlock(&slot->stat_mutex);
}

int stat_seq_show(struct seq_file *m, void *v)
{
	struct stat_tracer_slot *slot = (struct stat_tracer_slot *)m->private_;
	if (v == SEQ_START_TOKEN)
		return slot->ts->headers(m);
	return slot->ts->show(m, container_of((struct rb_node *)v, struct stat_node, node)->stat);
}

const struct seq_operations stat_seq_ops = { stat_seq_start, stat_seq_stop, stat_seq_next, stat_seq_show };

void destroy_slot(struct stat_tracer_slot *slot);

int stat_open_slot(struct inode *inode, struct file *file, struct stat_tracer_slot *slot)
{
	int ret = stat_rebuild(slot);
	if (ret)
		return ret;
	ret = seq_open(file, &stat_seq_ops);
	if (ret) {
		// A failed open gets no release call, so the table just built is dropped here.
		mutex_lock(&slot->stat_mutex);
		stat_tree_empty(slot);
		mutex_unlock(&slot->stat_mutex);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = slot;
	return 0;
}

void slot_put(struct stat_tracer_slot *slot)
{
	mutex_lock(&all_stat_sessions_mutex);
	// Decided under the mutex, so one close at most finds itself last. The slot is already off the
	// list then, and destroy_slot can run after the unlock.
	bool last = --slot->open_files == 0 && slot->unregistered;
	mutex_unlock(&all_stat_sessions_mutex);
	if (last)
		destroy_slot(slot);
}

int stat_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	struct stat_tracer_slot *slot = (struct stat_tracer_slot *)inode->i_private;
	mutex_lock(&all_stat_sessions_mutex);
	if (slot->unregistered) {
		mutex_unlock(&all_stat_sessions_mutex);
		return -ENODEV;
	}
	// Counted before the rebuild, which runs without this mutex: a nonzero count keeps a
	// concurrent unregistration from freeing the slot.
	slot->open_files++;
	mutex_unlock(&all_stat_sessions_mutex);
	ret = stat_open_slot(inode, file, slot);
	if (ret)
		slot_put(slot);
	return ret;
}

int stat_release(struct inode *i, struct file *f)
{
	struct stat_tracer_slot *slot = (struct stat_tracer_slot *)i->i_private;
	mutex_lock(&slot->stat_mutex);
	stat_tree_empty(slot);
	mutex_unlock(&slot->stat_mutex);
	int ret = seq_release(i, f);
	// Must come last, since it may free the slot.
	slot_put(slot);
	return ret;
}

const struct file_operations tracing_stat_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = stat_open, .release = stat_release,
};

void destroy_slot(struct stat_tracer_slot *slot)
{
	if (slot->file)
		tracefs_remove(slot->file);
	stat_tree_empty(slot);
	kfree(slot);
}

} // namespace

int stat_tracer_register(struct tracer_stat *trace)
{
	// Only these three callbacks are required; compare, headers and release may be null and are
	// checked where they are used.
	if (!trace || !trace->first || !trace->next || !trace->show)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&all_stat_sessions_mutex);
	struct stat_tracer_slot *slot;
	list_for_each_entry(slot, &all_stat_sessions, link) {
		if (slot->ts == trace) {
			ret = -EINVAL;
			goto out;
		}
	}
	slot = (struct stat_tracer_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
	if (!slot) {
		ret = -ENOMEM;
		goto out;
	}
	slot->ts = trace;
	INIT_LIST_HEAD(&slot->link);
	mutex_init(&slot->stat_mutex);
	// The directory is made by the first registration that gets this far and is then shared. After
	// a failure stat_dir stays null, so the next registration tries again.
	if (!stat_dir) {
		if (!trace_core_ready || security_locked_down(LOCKDOWN_TRACEFS) || !tracefs_initialized()) {
			ret = -ENODEV;
		} else {
			stat_dir = tracefs_create_dir("trace_stat", nullptr);
			if (!stat_dir) {
				pr_warn("Could not create tracefs 'trace_stat' entry\n");
				ret = -ENOMEM;
			}
		}
	}
	if (!ret) {
		slot->file = tracefs_create_file(trace->name, 0644, stat_dir, slot, &tracing_stat_fops);
		if (!slot->file)
			ret = -ENOMEM;
	}
	// The slot joins the list only once its file exists, so the failure path has nothing to
	// unlink.
	if (ret)
		destroy_slot(slot);
	else
		list_add_tail(&slot->link, &all_stat_sessions);
out:
	mutex_unlock(&all_stat_sessions_mutex);
	return ret;
}

void stat_tracer_unregister(struct tracer_stat *trace)
{
	mutex_lock(&all_stat_sessions_mutex);
	struct stat_tracer_slot *slot, *n;
	list_for_each_entry_safe(slot, n, &all_stat_sessions, link) {
		if (slot->ts == trace) {
			list_del(&slot->link);
			slot->unregistered = true;
			// The file goes now; the slot when its last open file closes.
			if (slot->file)
				tracefs_remove(slot->file);
			// Cleared so that a later destroy_slot does not remove the file a second time.
			slot->file = nullptr;
			if (!slot->open_files)
				destroy_slot(slot);
			break;
		}
	}
	mutex_unlock(&all_stat_sessions_mutex);
}
