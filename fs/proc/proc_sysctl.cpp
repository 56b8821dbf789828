// The sysctl tree: tables registered under slash-separated paths, directories made on first use
// and shared between registrations, link entries that send a reader of a per-namespace set to
// its own copy, and unregistration that waits for the readers inside a table.
//
// Counts, all under sysctl_tree_lock: a header's `nreg` is the number of registrations that
// keep it in its directory (its own, plus one per header or subdirectory inserted below it
// for a directory, plus one per link pointing into a set); `used` counts the readers inside its
// table now; `count` keeps the memory (the registration plus one per inode built from it).
#include <ombri/bpf-cgroup.h>
#include <ombri/sysctl.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/mmzone.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/namei.h>
#include <ombri/poll.h>
#include <ombri/stat.h>
#include <ombri/uaccess.h>

#include "internal.h"
#include "proc_sysctl_internal.h"

// Keeps kernel settings in trees of directories, one tree per set, and serves them as files under
// /proc/sys. Registration makes missing directories, adds entries to a red-black tree per
// directory and, for sets other than the default, arranges links in the default tree. The proc
// side starts in the default tree, swaps a link for the entry of the caller's set, and builds
// inodes pointing back to header and entry. Access is bracketed by a use on the header;
// unregistration refuses new uses, waits for the old ones, prunes cached dentries and then erases
// the entries.
DEFINE_SPINLOCK(sysctl_tree_lock);

// Marks a directory as permanently empty: nothing may be registered in it afterwards.
struct ctl_table sysctl_mount_point[] = {{}};

namespace {

// Shared by the root directory of each set, since setup_sysctl_set points there too. A change to
// this entry would therefore show in all of them.
struct ctl_table root_table[] = {
	{.procname = "", .mode = S_IFDIR | 0555},
	{},
};

} // namespace

// Set up statically in the state init_header would give it: one registration and one memory
// reference. The parent stays null, which is how xlate_dir, sysctl_print_dir and
// sysctl_drop_header recognise a root.
struct ctl_table_root sysctl_default_root = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				{{.ctl_table = root_table, .used = 0, .count = 1, .nreg = 1}},
				.unregistering = nullptr,
				.ctl_table_arg = root_table,
				.root = &sysctl_default_root,
				.set = &sysctl_default_root.default_set,
			},
			.root = RB_ROOT,
		},
	},
};

namespace {

size_t table_entries(const struct ctl_table *table)
{
	size_t n = 0;
	while (table[n].procname)
		n++;
	return n;
}

// Directories are ordered bytewise over the shorter length, then the shorter name first.
int name_compare(const char *a, size_t alen, const char *b, size_t blen)
{
	// "net" against "netfilter" agrees over three bytes, so the lengths decide and "net" comes
	// first. Insertion and lookup must both use this order, or a lookup would turn the wrong way
	// in the tree.
	int cmp = memcmp(a, b, min(alen, blen));
	if (cmp)
		return cmp;
	return alen < blen ? -1 : alen > blen ? 1 : 0;
}

struct ctl_table *node_entry(struct ctl_node *node)
{
	// A node has the same index in head->node as its entry has in ctl_table, so the distance
	// between pointers names the entry: head->node + 2 belongs to ctl_table[2].
	struct ctl_table_header *head = node->header;
	return &head->ctl_table[node - head->node];
}

// The creator owns the one registration and the one memory reference set here. A set's root passes
// a null node because it is in no directory; otherwise the array needs a slot for each named
// entry, and each slot points back to the header so that a tree search can get from node to table.
void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
		 struct ctl_node *node, struct ctl_table *table)
{
	head->ctl_table = table;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	INIT_HLIST_HEAD(&head->inodes);
	if (node)
		for (size_t i = 0; table[i].procname; i++)
			node[i].header = head;
}

// The child field of a directory's own entry serves as the mark. It cannot be confused with a
// file's, because check_entries refuses file entries that have a child.
bool is_empty_dir(struct ctl_table_header *head)
{
	return head->ctl_table[0].child == sysctl_mount_point;
}

void set_empty_dir(struct ctl_dir *dir)
{
	dir->header.ctl_table[0].child = sysctl_mount_point;
}

void clear_empty_dir(struct ctl_dir *dir)
{
	dir->header.ctl_table[0].child = nullptr;
}

} // namespace

// The directory path, each component followed by a slash, parents first.
void sysctl_print_dir(struct ctl_dir *dir)
{
	// A set's root has an empty name, so the output begins with a slash: the directory net/ipv4
	// prints as /net/ipv4/.
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

// Searches the directory's tree and writes *phead only on a hit. It takes no use and no count, so
// the result holds only while sysctl_tree_lock is held, unless the caller takes one of them before
// letting go.
struct ctl_table *sysctl_find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
				    size_t namelen)
{
	struct rb_node *n = dir->root.rb_node;
	while (n) {
		struct ctl_node *node = rb_entry(n, struct ctl_node, node);
		struct ctl_table *entry = node_entry(node);
		int cmp = name_compare(name, namelen, entry->procname, strlen(entry->procname));
		if (cmp < 0) {
			n = n->rb_left;
		} else if (cmp > 0) {
			n = n->rb_right;
		} else {
			*phead = node->header;
			return entry;
		}
	}
	return nullptr;
}

namespace {

int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct ctl_node *node = &head->node[entry - head->ctl_table];
	// The descent keeps the address of the child pointer it followed, so the new node is hung
	// exactly where the search ended. head->parent must be set already. A duplicate name returns
	// before anything is changed.
	struct rb_node **p = &head->parent->root.rb_node, *parent = nullptr;
	size_t namelen = strlen(entry->procname);
	while (*p) {
		struct ctl_table *other = node_entry(rb_entry(*p, struct ctl_node, node));
		int cmp = name_compare(entry->procname, namelen, other->procname, strlen(other->procname));
		parent = *p;
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color(&node->node, &head->parent->root);
	return 0;
}

void erase_entries(struct ctl_table_header *head, size_t n)
{
	for (size_t i = 0; i < n; i++)
		rb_erase(&head->node[i].node, &head->parent->root);
}

struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
	// The two errors matter to callers: get_subdir creates a directory on -ENOENT alone, while
	// -ENOTDIR means the name is taken by a file or a link.
	struct ctl_table_header *head;
	struct ctl_table *entry = sysctl_find_entry(&head, dir, name, namelen);
	if (!entry)
		return (struct ctl_dir *)ERR_PTR(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
	// A directory's entry sits in the table of its own header, which is embedded in a ctl_dir. The
	// conversion is valid for directory entries only, hence the mode test before it.
	return container_of(head, struct ctl_dir, header);
}

// The directory of the same path in another set (the default set for links).
struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
	// The recursion climbs to the root, which maps to the other set's root, and then looks up one
	// name per level on the way back: for net/ipv4 first "net", then "ipv4". The first name that
	// is missing or is no directory ends it with that error.
	if (!dir->header.parent)
		return &set->dir;
	struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	const char *name = dir->header.ctl_table[0].procname;
	return find_subdir(parent, name, strlen(name));
}

struct ctl_table_header *make_link_header(struct ctl_dir *dir, struct ctl_table *table,
					  struct ctl_table_root *link_root, struct ctl_table_set *set)
{
	size_t n = table_entries(table), name_bytes = 0;
	for (size_t i = 0; i < n; i++)
		name_bytes += strlen(table[i].procname) + 1;
	// One allocation holds the header, n nodes, n + 1 table slots (the last stays zero and ends
	// the table) and the names; "a" and "bc" need 2 + 3 = 5 name bytes. The names are copied
	// because other registrations may share the links and keep them after the first table is gone.
	size_t size = sizeof(struct ctl_table_header) + n * sizeof(struct ctl_node) + (n + 1) * sizeof(struct ctl_table) +
		      name_bytes;
	struct ctl_table_header *links = (struct ctl_table_header *)kzalloc(size, GFP_KERNEL);
	if (!links)
		return nullptr;
	struct ctl_node *node = (struct ctl_node *)(links + 1);
	struct ctl_table *link_table = (struct ctl_table *)(node + n);
	char *names = (char *)(link_table + n + 1);
	for (size_t i = 0; i < n; i++) {
		size_t len = strlen(table[i].procname) + 1;
		memcpy(names, table[i].procname, len);
		link_table[i].procname = names;
		link_table[i].mode = S_IFLNK | 0777;
		// The owning root travels in data: follow_link_entry asks it for the reader's set, and
		// get_links and put_links compare it to tell their own links from foreign ones.
		link_table[i].data = link_root;
		names += len;
	}
	init_header(links, dir->header.root, set, node, link_table);
	// Counts one registration per link, because put_links drops one per entry. With three entries
	// the count starts at 3, a second namespace with the same table raises it to 6, and the header
	// leaves when both have dropped theirs.
	links->nreg = (int)n;
	return links;
}

// True when every entry of the table already has its link or directory in dir.
bool get_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
	struct ctl_table_header *head;
	for (struct ctl_table *e = table; e->procname; e++) {
		struct ctl_table *link = sysctl_find_entry(&head, dir, e->procname, strlen(e->procname));
		if (!link)
			return false;
		if (S_ISDIR(link->mode) && S_ISDIR(e->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}
	// Counting waits until the first pass has accepted all entries, so a false result leaves no
	// counts to undo. The header counted is the directory's own for a directory, and the link
	// table's for a link.
	for (struct ctl_table *e = table; e->procname; e++) {
		sysctl_find_entry(&head, dir, e->procname, strlen(e->procname));
		head->nreg++;
	}
	return true;
}

int insert_header(struct ctl_dir *dir, struct ctl_table_header *header);

int insert_links(struct ctl_table_header *head)
{
	struct ctl_table_set *root_set = &sysctl_default_root.default_set;
	if (head->set == root_set)
		return 0;
	struct ctl_dir *core_parent = xlate_dir(root_set, head->parent);
	// The path is missing in the default set, or one of its names is a link there and gives
	// -ENOTDIR. In the second case a reader already crosses into its own set at that link, so
	// entries below it need no links.
	if (IS_ERR(core_parent))
		return 0;
	if (get_links(core_parent, head->ctl_table, head->root))
		return 0;
	// The allocation may sleep, so the lock is dropped around it; this registration keeps
	// core_parent in the tree until it is dropped at the end.
	core_parent->header.nreg++;
	spin_unlock(&sysctl_tree_lock);
	struct ctl_table_header *links = make_link_header(core_parent, head->ctl_table, head->root, root_set);
	spin_lock(&sysctl_tree_lock);
	int err = -ENOMEM;
	if (links) {
		// Another registration may have made them while the lock was dropped.
		if (get_links(core_parent, head->ctl_table, head->root)) {
			kfree(links);
			err = 0;
		} else {
			err = insert_header(core_parent, links);
			if (err)
				kfree(links);
		}
	}
	sysctl_drop_header(&core_parent->header);
	return err;
}

void put_links(struct ctl_table_header *header)
{
	struct ctl_table_set *root_set = &sysctl_default_root.default_set;
	if (header->set == root_set)
		return;
	struct ctl_dir *core_parent = xlate_dir(root_set, header->parent);
	if (IS_ERR(core_parent))
		return;
	// The counterpart of insert_links: one registration goes back per entry, and a link table
	// disappears with its last one. It needs header->parent to find the directory, so it must run
	// before the parent is cleared.
	for (struct ctl_table *e = header->ctl_table; e->procname; e++) {
		struct ctl_table_header *link_head;
		struct ctl_table *link = sysctl_find_entry(&link_head, core_parent, e->procname, strlen(e->procname));
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(e->mode)) ||
			     (S_ISLNK(link->mode) && link->data == header->root))) {
			sysctl_drop_header(link_head);
		} else {
			pr_err("sysctl link missing during unregister: ");
			sysctl_print_dir(header->parent);
			pr_cont("/%s\n", e->procname);
		}
	}
}

// Called with the lock held. It takes its own registration on dir and gives it back on failure, so
// the caller's registration stays the caller's to drop, and a header that was refused is the
// caller's to free. insert_links may release the lock for a while, so what was known of the tree
// before the call may no longer be true after it.
int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	if (is_empty_dir(&dir->header))
		return -EROFS;
	bool mount_point = header->ctl_table == sysctl_mount_point;
	if (mount_point) {
		// A set's root shares its one-entry table with every other set: it cannot carry
		// the mark.
		if (!RB_EMPTY_ROOT(&dir->root) || !dir->header.parent)
			return -EINVAL;
		set_empty_dir(dir);
	}
	dir->header.nreg++;
	header->parent = dir;
	int err = insert_links(header);
	if (!err) {
		size_t i = 0;
		for (; header->ctl_table[i].procname; i++) {
			err = insert_entry(header, &header->ctl_table[i]);
			if (err)
				break;
		}
		if (!err)
			return 0;
		// Only the entries before the failing one are in the tree. If the third of five is a
		// duplicate, i is 2 and nodes 0 and 1 are erased; erasing a node that was never linked
		// would corrupt the tree.
		erase_entries(header, i);
		put_links(header);
	}
	if (mount_point)
		clear_empty_dir(dir);
	header->parent = nullptr;
	sysctl_drop_header(&dir->header);
	return err;
}

struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, size_t namelen)
{
	// One allocation holds the directory, its node, its entry with a zero terminator, and the
	// name. The name arrives as a piece of a longer path, such as three bytes of "net/ipv4", so it
	// is copied and given its own NUL.
	size_t size = sizeof(struct ctl_dir) + sizeof(struct ctl_node) + 2 * sizeof(struct ctl_table) + namelen + 1;
	struct ctl_dir *dir = (struct ctl_dir *)kzalloc(size, GFP_KERNEL);
	if (!dir)
		return nullptr;
	struct ctl_node *node = (struct ctl_node *)(dir + 1);
	struct ctl_table *table = (struct ctl_table *)(node + 1);
	char *copy = (char *)(table + 2);
	memcpy(copy, name, namelen);
	copy[namelen] = '\0';
	table[0].procname = copy;
	table[0].mode = S_IFDIR | 0555;
	init_header(&dir->header, set->dir.header.root, set, node, table);
	dir->root = RB_ROOT;
	return dir;
}

// Called with the lock held and a registration on dir, which it drops; returns the
// subdirectory with a registration for the caller.
struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, size_t namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *made = nullptr;
	struct ctl_dir *subdir = find_subdir(dir, name, namelen);
	if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
		spin_unlock(&sysctl_tree_lock);
		made = new_dir(set, name, namelen);
		spin_lock(&sysctl_tree_lock);
		subdir = (struct ctl_dir *)ERR_PTR(-ENOMEM);
		if (made) {
			// The lock was released for the allocation, so another registration may have made the
			// same directory meanwhile; that one is then used. dir itself could not vanish,
			// because the caller's registration was held throughout.
			subdir = find_subdir(dir, name, namelen);
			if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
				int err = insert_header(dir, &made->header);
				subdir = err ? (struct ctl_dir *)ERR_PTR(err) : made;
			}
		}
	}
	if (!IS_ERR(subdir)) {
		// Taken before the registration on dir is dropped below. The subdirectory holds one on dir
		// for as long as it is inserted, so dir cannot reach zero in between.
		subdir->header.nreg++;
	} else {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("/%*.*s %ld\n", (int)namelen, (int)namelen, name, PTR_ERR(subdir));
	}
	sysctl_drop_header(&dir->header);
	// Ours either is the subdirectory now, holding its own registration from the insert,
	// or was never linked; its first registration goes either way.
	if (made)
		sysctl_drop_header(&made->header);
	return subdir;
}

__printf(3, 4) void check_failed(const char *path, struct ctl_table *table, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
	va_end(args);
}

// These handlers work through the entry's data and maxlen, so check_entries insists on both. An
// entry with another handler may leave them unset.
bool checked_handler(proc_handler *h)
{
	return h == proc_dostring || h == proc_dointvec || h == proc_douintvec || h == proc_douintvec_minmax ||
	       h == proc_dointvec_minmax || h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
	       h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

// Goes through the whole table instead of stopping at the first fault, so one attempt logs each
// problem. The comma expressions log a fault and yield the error in a single step.
int check_entries(const char *path, struct ctl_table *table)
{
	int err = 0;
	for (; table->procname; table++) {
		if (table->child)
			err |= (check_failed(path, table, "Not a file"), -EINVAL);
		if (checked_handler(table->proc_handler)) {
			if (!table->data)
				err |= (check_failed(path, table, "No data"), -EINVAL);
			else if (!table->maxlen)
				err |= (check_failed(path, table, "No maxlen"), -EINVAL);
			else if ((table->proc_handler == proc_douintvec ||
				  table->proc_handler == proc_douintvec_minmax) &&
				 table->maxlen != sizeof(unsigned int))
				err |= (check_failed(path, table, "array not allowed"), -EINVAL);
		}
		if (!table->proc_handler)
			err |= (check_failed(path, table, "No proc_handler"), -EINVAL);
		// Only read and write bits are accepted: 0644 passes, while 0755 or a mode with file type
		// bits is refused.
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			err |= (check_failed(path, table, "bogus .mode 0%o", table->mode), -EINVAL);
	}
	return err ? -EINVAL : 0;
}

} // namespace

// Needs the lock. Once unregistering is set no new use succeeds, so `used` can only fall, and the
// wait in start_unregistering depends on that.
bool sysctl_use_header(struct ctl_table_header *head)
{
	if (head->unregistering)
		return false;
	head->used++;
	return true;
}

void sysctl_unuse_header(struct ctl_table_header *head)
{
	// The last reader out wakes the waiter. With no unregistration under way the pointer is null
	// and the count just returns to zero.
	if (!--head->used && head->unregistering)
		complete(head->unregistering);
}

namespace {

// A non-null marker for a header whose unregistration found no reader inside.
struct completion *const UNREGISTERING_NOW = (struct completion *)ERR_PTR(-EINVAL);

// Called with the lock held; drops it while it waits for readers and prunes the dentries.
void start_unregistering(struct ctl_table_header *head)
{
	if (head->used) {
		struct completion wait;
		init_completion(&wait);
		head->unregistering = &wait;
		spin_unlock(&sysctl_tree_lock);
		wait_for_completion(&wait);
		// The completion lives on this stack only while it is waited on.
		spin_lock(&sysctl_tree_lock);
		// Replaces the pointer to the stack object by the marker, so that the field stays non-null
		// and uses are still refused after this function has returned.
		head->unregistering = UNREGISTERING_NOW;
		spin_unlock(&sysctl_tree_lock);
	} else {
		head->unregistering = UNREGISTERING_NOW;
		spin_unlock(&sysctl_tree_lock);
	}
	// Runs without the lock, because sysctl_prune_dentries takes it itself and may sleep while
	// dropping dentries.
	sysctl_prune_dentries(head);
	spin_lock(&sysctl_tree_lock);
	// Until here the entries stayed in the tree: their names were still taken for insert_entry,
	// while lookups and listings passed over them because no use could be had. The caller gets the
	// lock back held.
	erase_entries(head, table_entries(head->ctl_table));
}

} // namespace

void sysctl_put_header(struct ctl_table_header *head)
{
	// Freed after an RCU grace period, because proc_sys_compare may still follow an inode's
	// pointer to the header during an RCU path walk. The caller holds the lock that guards count.
	if (!--head->count)
		kfree_rcu(head, rcu);
}

// Called with the lock held, and returns with it held, but the last registration releases it in
// between and may sleep. The parent is read first because the header may be gone after
// sysctl_put_header. Links go while the header still has its parent, and the parent's registration
// goes last, since erasing the entries needs the parent's tree. An emptied directory is removed by
// the same steps, up to the root.
void sysctl_drop_header(struct ctl_table_header *header)
{
	struct ctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	if (parent) {
		put_links(header);
		start_unregistering(header);
	}
	sysctl_put_header(header);
	if (parent)
		sysctl_drop_header(&parent->header);
}

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table)
{
	struct ctl_table_root *root = set->dir.header.root;
	size_t n = table_entries(table);
	// The header and one node per entry share an allocation, but the table is not copied: the
	// header points to the caller's, which must stay in place until unregistration has finished.
	struct ctl_table_header *header =
		(struct ctl_table_header *)kzalloc(sizeof(*header) + n * sizeof(struct ctl_node), GFP_KERNEL);
	if (!header)
		return nullptr;
	init_header(header, root, set, (struct ctl_node *)(header + 1), table);
	if (check_entries(path, table)) {
		dump_stack();
		kfree(header);
		return nullptr;
	}
	spin_lock(&sysctl_tree_lock);
	struct ctl_dir *dir = &set->dir;
	// The walk holds one registration on the directory it has reached, and get_subdir trades it
	// for one on the next. Runs of slashes and a trailing slash are skipped, so "net//ipv4/"
	// visits net and ipv4, and an empty path stays at the set's root.
	dir->header.nreg++;
	for (const char *name = path;;) {
		while (*name == '/')
			name++;
		if (!*name)
			break;
		const char *slash = strchr(name, '/');
		size_t namelen = slash ? (size_t)(slash - name) : strlen(name);
		dir = get_subdir(dir, name, namelen);
		// get_subdir has already given up the registration on the directory before, so only the
		// header is left to free.
		if (IS_ERR(dir)) {
			spin_unlock(&sysctl_tree_lock);
			kfree(header);
			return nullptr;
		}
		name += namelen;
	}
	if (insert_header(dir, header)) {
		sysctl_drop_header(&dir->header);
		spin_unlock(&sysctl_tree_lock);
		kfree(header);
		return nullptr;
	}
	// The header now holds its own registration on the directory, so the one from the walk can go.
	sysctl_drop_header(&dir->header);
	spin_unlock(&sysctl_tree_lock);
	return header;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&sysctl_default_root.default_set, path, table);
}

void __register_sysctl_init(const char *path, struct ctl_table *table, const char *table_name)
{
	if (!register_sysctl(path, table))
		pr_err("failed when register_sysctl %s to %s\n", table_name, path);
}

namespace {

// Path buffers hold at most this much, the terminating NUL included.
constexpr size_t SYSCTL_PATH_MAX = 4096;

bool append_path(char *path, size_t *pos, const char *name)
{
	size_t len = strlen(name);
	// Room is needed for the name, a slash and the NUL. Appending "kernel" at position 0 writes
	// "kernel/" with the NUL at index 7 and moves pos to 7. A name that does not fit leaves buffer
	// and position unchanged.
	if (*pos + len + 1 >= SYSCTL_PATH_MAX)
		return false;
	memcpy(path + *pos, name, len);
	path[*pos + len] = '/';
	*pos += len + 1;
	path[*pos] = '\0';
	return true;
}

// One header for every level that holds a file, recursively.
int count_subheaders(struct ctl_table *table)
{
	// A level with three files and one subdirectory of two files counts 2: one header for its own
	// files, however many, and one for the subdirectory's. The sum sizes the sub array that
	// register_leaves fills.
	int headers = 0, files = 0;
	for (struct ctl_table *e = table; table && e->procname; e++) {
		if (e->child)
			headers += count_subheaders(e->child);
		else
			files++;
	}
	return headers + (files ? 1 : 0);
}

// A container header stands for a nested table registered as several headers: it has no
// set of its own (every registered header has one), and its sub-headers follow it with the
// copies of split levels, which go with them.
struct sub_header {
	struct ctl_table_header *header;
	struct ctl_table *copied;
};

struct container_header {
	struct ctl_table_header header;
	int nr;
	struct sub_header sub[];
};

bool is_container(struct ctl_table_header *h)
{
	return !h->set;
}

// Registers every level of a nested table below `path` (a buffer of SYSCTL_PATH_MAX bytes
// holding pos bytes), appending the headers made to c.
int register_leaves(char *path, size_t pos, struct ctl_table *table, struct ctl_table_set *set,
		    struct container_header *c)
{
	size_t files = 0, dirs = 0;
	for (struct ctl_table *e = table; e->procname; e++)
		(e->child ? dirs : files)++;
	if (files) {
		struct ctl_table *files_table = table, *copied = nullptr;
		// __register_sysctl_table refuses entries with a child, so a level that mixes files and
		// directories cannot be passed as it is. The copy has files + 1 slots, and the zeroed last
		// one ends it.
		if (dirs) {
			// The level's files alone, in a table of their own.
			copied = (struct ctl_table *)kcalloc(files + 1, sizeof(*copied), GFP_KERNEL);
			if (!copied)
				return -ENOMEM;
			struct ctl_table *out = copied;
			for (struct ctl_table *e = table; e->procname; e++)
				if (!e->child)
					*out++ = *e;
			files_table = copied;
		}
		struct ctl_table_header *header = __register_sysctl_table(set, path, files_table);
		if (!header) {
			kfree(copied);
			return -ENOMEM;
		}
		// The registered header points into the copy, so the copy is remembered here and freed
		// only after the header is unregistered. nr counts what was really made, which lets
		// unregister_container clean up after a failure halfway.
		c->sub[c->nr++] = {header, copied};
	}
	for (struct ctl_table *e = table; e->procname; e++) {
		if (!e->child)
			continue;
		size_t child_pos = pos;
		if (!append_path(path, &child_pos, e->procname))
			return -ENAMETOOLONG;
		int err = register_leaves(path, child_pos, e->child, set, c);
		// Cuts the shared buffer back to this level before the next sibling is appended: after
		// "net/ipv4/" it reads "net/" again.
		path[pos] = '\0';
		if (err)
			return err;
	}
	return 0;
}

void unregister_container(struct container_header *c)
{
	while (c->nr--) {
		// The last header made goes first. Unregistering waits for readers inside the table, so
		// the copy can be freed right after it. The lock must not be held here, as the call takes
		// it.
		unregister_sysctl_table(c->sub[c->nr].header);
		kfree(c->sub[c->nr].copied);
	}
	kfree(c);
}

} // namespace

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
						 struct ctl_table *table)
{
	char *buf = (char *)kmalloc(SYSCTL_PATH_MAX, GFP_KERNEL);
	if (!buf)
		return nullptr;
	buf[0] = '\0';
	size_t pos = 0;
	struct ctl_table_header *result = nullptr;
	// The loop below may move table down a level or more, so the pointer the caller passed is kept
	// for ctl_table_arg.
	struct ctl_table *passed = table;
	bool fits = true;
	for (const struct ctl_path *p = path; fits && p->procname; p++)
		fits = append_path(buf, &pos, p->procname);
	// A table of one directory is a longer path.
	while (fits && table->procname && table->child && !table[1].procname) {
		// With the path "net/" and a table holding just the directory ipv4, the buffer becomes
		// "net/ipv4/" and the work goes on with the child table. The loop stops at a level with
		// more than one entry or with a file.
		fits = append_path(buf, &pos, table->procname);
		table = table->child;
	}
	if (fits) {
		int nr = count_subheaders(table);
		if (nr == 1) {
			result = __register_sysctl_table(set, buf, table);
			if (result)
				result->ctl_table_arg = passed;
		} else {
			struct container_header *c = (struct container_header *)kzalloc(
				sizeof(*c) + (size_t)nr * sizeof(struct sub_header), GFP_KERNEL);
			if (c) {
				// The container comes zeroed, so its set is null, and that is what makes
				// is_container tell it from a registered header.
				c->header.ctl_table_arg = passed;
				if (register_leaves(buf, pos, table, set, c))
					unregister_container(c);
				else
					result = &c->header;
			}
		}
	}
	kfree(buf);
	return result;
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_default_root.default_set, path, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const struct ctl_path null_path[] = {{}};
	return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
	if (!header)
		return;
	if (is_container(header)) {
		unregister_container(container_of(header, struct container_header, header));
		return;
	}
	// May sleep until readers have left the table, since dropping the last registration releases
	// the lock to wait. On return the tree no longer refers to the header, but an inode built from
	// it may still keep its memory.
	spin_lock(&sysctl_tree_lock);
	sysctl_drop_header(header);
	spin_unlock(&sysctl_tree_lock);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	struct ctl_table *table = (struct ctl_table *)root_table;
	// The root directory gets no node, as it is nobody's entry, and its parent stays null. The one
	// registration set here is never matched by a drop in retire_sysctl_set, so the root outlives
	// the directories below it.
	init_header(&set->dir.header, root, set, nullptr, table);
	set->dir.root = RB_ROOT;
}

void retire_sysctl_set(struct ctl_table_set *set)
{
	// All tables of the set should be unregistered by now; directories leave with their last
	// table, so an entry still in the root points to a registration that was left behind.
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	// The counter moves before the wakeup, so a poller that is woken compares against the new
	// value.
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

// ---- The proc side: /proc/sys and the inodes, files and directories below it ----

namespace {

struct ctl_table_header *default_root_header()
{
	return &sysctl_default_root.default_set.dir.header;
}

// The header an inode was built from; /proc/sys itself stands for the default set's root.
struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	if (!head)
		head = default_root_header();
	spin_lock(&sysctl_tree_lock);
	bool live = sysctl_use_header(head);
	spin_unlock(&sysctl_tree_lock);
	return live ? head : (struct ctl_table_header *)ERR_PTR(-ENOENT);
}

void finish_header(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_tree_lock);
	sysctl_unuse_header(head);
	spin_unlock(&sysctl_tree_lock);
}

struct ctl_table_set *lookup_set(struct ctl_table_root *root)
{
	// A root without a lookup callback has a single set for all callers.
	return root->lookup ? root->lookup(root) : &root->default_set;
}

// The entry of that name with a use taken on its header.
struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
			       size_t namelen)
{
	struct ctl_table_header *head;
	spin_lock(&sysctl_tree_lock);
	struct ctl_table *entry = sysctl_find_entry(&head, dir, name, namelen);
	if (entry && sysctl_use_header(head))
		*phead = head;
	else
		entry = nullptr;
	spin_unlock(&sysctl_tree_lock);
	return entry;
}

// Replaces a link entry (and the use on its header) by the entry of the caller's set.
int follow_link_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	struct ctl_table_set *set = lookup_set((struct ctl_table_root *)entry->data);
	int ret = -ENOENT;
	spin_lock(&sysctl_tree_lock);
	// The link's parent is a directory of the default tree, so the same path is looked for in the
	// caller's set.
	struct ctl_dir *dir = xlate_dir(set, head->parent);
	if (!IS_ERR(dir)) {
		struct ctl_table_header *target;
		struct ctl_table *found = sysctl_find_entry(&target, dir, entry->procname, strlen(entry->procname));
		if (found && sysctl_use_header(target)) {
			// The use on the link goes only after the target's has been taken. On failure *phead
			// keeps the link and its use, which the caller must still finish.
			sysctl_unuse_header(head);
			*phead = target;
			*pentry = found;
			ret = 0;
		}
	}
	spin_unlock(&sysctl_tree_lock);
	return ret;
}

bool header_is_seen(struct ctl_table_header *head)
{
	spin_lock(&sysctl_tree_lock);
	// A set without an is_seen callback is visible to everybody.
	bool seen = !head->unregistering && (!head->set->is_seen || head->set->is_seen(head->set));
	spin_unlock(&sysctl_tree_lock);
	return seen;
}

// Root (effective uid 0) is judged by the owner bits, members of group 0 by the group bits,
// everybody else by the other bits.
int test_perm(int mode, int op)
{
	// The shift brings the caller's class down to the lowest three bits. With mode 0644, root gets
	// 6 and may write, while others get 4, so the write bit remains in op & ~mode and gives
	// -EACCES.
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	return (op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) ? -EACCES : 0;
}

int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	// A root with a permissions callback computes the mode for each access, and the mode in the
	// table is then not consulted.
	int mode = root->permissions ? root->permissions(head, table) : table->mode;
	return test_perm(mode, op);
}

extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct dentry_operations proc_sys_dentry_operations;

} // namespace

struct inode *sysctl_make_inode(struct super_block *sb, struct ctl_table_header *head, struct ctl_table *table)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	struct proc_inode_info *ei = PROC_I(inode);
	spin_lock(&sysctl_tree_lock);
	// Tested under the lock that start_unregistering sets the field under, so no inode joins the
	// list once unregistration has begun, and the pruning can empty it for good.
	if (head->unregistering) {
		spin_unlock(&sysctl_tree_lock);
		iput(inode);
		return (struct inode *)ERR_PTR(-ENOENT);
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	hlist_add_head_rcu(&ei->sibling_inodes, &head->inodes);
	// The inode keeps the header's memory until proc_sys_evict_inode, so its pointer can still be
	// read after the table has been unregistered.
	head->count++;
	spin_unlock(&sysctl_tree_lock);

	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		// Comes after the assignments above because make_empty_dir_inode replaces the inode's
		// operations with those of an empty directory.
		if (is_empty_dir(head))
			make_empty_dir_inode(inode);
	}
	if (head->root->set_ownership) {
		head->root->set_ownership(head, table, &inode->i_uid, &inode->i_gid);
	} else {
		inode->i_uid = GLOBAL_ROOT_UID;
		inode->i_gid = GLOBAL_ROOT_GID;
	}
	return inode;
}

void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
	spin_lock(&sysctl_tree_lock);
	// Pruning may have taken the inode off the list already; the "init" form of the removal makes
	// a second one harmless.
	hlist_del_init_rcu(&PROC_I(inode)->sibling_inodes);
	sysctl_put_header(head);
	spin_unlock(&sysctl_tree_lock);
}

void sysctl_prune_dentries(struct ctl_table_header *head)
{
	rcu_read_lock();
	for (;;) {
		// Each round starts again from the head of the list, because the RCU section is left for
		// the pruning and a saved next pointer would not survive that. Removing the inode first
		// makes sure that the loop advances, even when the inode is then skipped.
		struct hlist_node *node = rcu_dereference(head->inodes.first);
		if (!node)
			break;
		struct proc_inode_info *ei = hlist_entry(node, struct proc_inode_info, sibling_inodes);
		spin_lock(&sysctl_tree_lock);
		hlist_del_init_rcu(&ei->sibling_inodes);
		spin_unlock(&sysctl_tree_lock);
		struct inode *inode = &ei->vfs_inode;
		struct super_block *sb = inode->i_sb;
		// The active reference keeps the filesystem from being torn down while the inode is held
		// outside RCU. A superblock already shutting down is passed over, and igrab returns null
		// for an inode that is being freed.
		if (!atomic_inc_not_zero(&sb->s_active))
			continue;
		inode = igrab(inode);
		rcu_read_unlock();
		if (inode) {
			d_prune_aliases(inode);
			iput(inode);
		}
		deactivate_super(sb);
		rcu_read_lock();
	}
	rcu_read_unlock();
}

namespace {

struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct ctl_table_header *head = grab_header(dir);
	if (IS_ERR(head))
		return (struct dentry *)ERR_CAST(head);
	struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
	struct ctl_table_header *h = nullptr;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	struct ctl_table *p = lookup_entry(&h, ctl_dir, (const char *)dentry->d_name.name, dentry->d_name.len);
	// From here h and p name the target in the caller's set. If the link leads nowhere, h still
	// holds the use on the link's header, and the finish below releases it.
	if (p && S_ISLNK(p->mode) && follow_link_entry(&h, &p))
		p = nullptr;
	if (p) {
		struct inode *inode = sysctl_make_inode(dir->i_sb, h, p);
		if (IS_ERR(inode)) {
			err = (struct dentry *)ERR_CAST(inode);
		} else {
			d_set_d_op(dentry, &proc_sys_dentry_operations);
			err = d_splice_alias(inode, dentry);
		}
	}
	finish_header(h);
	finish_header(head);
	return err;
}

// The largest kernel copy a handler is given: what one allocation can hold.
constexpr size_t HANDLER_BUFFER_MAX = (size_t)PAGE_SIZE << (MAX_ORDER - 1);

// One buffer contract: the handler sees a kernel copy, which is copied in before a write and
// out after a read.
ssize_t sysctl_call_handler(struct inode *inode, char __user *ubuf, size_t count, loff_t *ppos, int write)
{
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error = -EPERM;
	char *kbuf = nullptr;
	// Checked on each read and write, not just at open, so an open file does not keep rights its
	// current user lacks.
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	if (cgroup_bpf_enabled) {
		// The programs of the caller's group see the access first; a write they rewrote
		// takes their value, which is already kernel memory.
		void *new_buf = nullptr;
		error = __cgroup_bpf_run_filter_sysctl(head, table, write, ubuf, &count, ppos, &new_buf,
						       BPF_CGROUP_SYSCTL);
		if (error)
			goto out;
		kbuf = (char *)new_buf;
	}
	error = -ENOMEM;
	// Tested after the filter, which receives &count and may change it. Equality is refused too,
	// since the allocation below needs one byte more than count.
	if (count >= HANDLER_BUFFER_MAX)
		goto out;
	if (!kbuf) {
		// The extra byte stays zero, so text copied from the user ends in a NUL.
		kbuf = (char *)kzalloc(count + 1, GFP_KERNEL);
		if (!kbuf)
			goto out;
		error = -EFAULT;
		if (write && copy_from_user(kbuf, ubuf, count))
			goto out;
	}
	// The handler receives &count and may lower it. What it leaves there is the number of bytes
	// copied out for a read and the return value for both directions.
	error = table->proc_handler(table, write, kbuf, &count, ppos);
	if (error)
		goto out;
	error = -EFAULT;
	if (!write && count && copy_to_user(ubuf, kbuf, count))
		goto out;
	error = (ssize_t)count;
out:
	kfree(kbuf);
	finish_header(head);
	return error;
}

ssize_t proc_sys_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return sysctl_call_handler(file_inode(file), buf, count, ppos, 0);
}

ssize_t proc_sys_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return sysctl_call_handler(file_inode(file), (char __user *)buf, count, ppos, 1);
}

// The event counter seen at open, kept in the file for poll.
int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (table->poll)
		filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
	finish_header(head);
	return 0;
}

__poll_t proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return EPOLLERR | EPOLLHUP;
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	__poll_t ret = DEFAULT_POLLMASK;
	if (table->proc_handler && table->poll) {
		unsigned long event = (unsigned long)filp->private_data;
		// The poller is queued before the counter is read. In the other order, a notification
		// between the two steps would be missed by both the comparison and the wakeup.
		poll_wait(filp, &table->poll->wait, wait);
		unsigned long now = (unsigned long)atomic_read(&table->poll->event);
		if (event != now) {
			// Remembering the new value reports each change once per open file; several
			// notifications between two polls count as one.
			filp->private_data = (void *)now;
			ret = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
		}
	}
	finish_header(head);
	return ret;
}

// Emits one entry, making its dentry (and inode) when the cache has none.
bool fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
		struct ctl_table *table)
{
	struct dentry *dir = file->f_path.dentry;
	struct qstr qname;
	qname.name = (const unsigned char *)table->procname;
	qname.len = (u32)strlen(table->procname);
	qname.hash = full_name_hash(dir, table->procname, qname.len);
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		DECLARE_WAIT_QUEUE_HEAD(wq);
		// Returns either a fresh dentry that this caller must fill, marked as in lookup, or one
		// that somebody else was filling, after that lookup has ended. Each path that finds the
		// mark must call d_lookup_done, or others waiting for this name would not wake.
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			return false;
		if (d_in_lookup(child)) {
			struct inode *inode = sysctl_make_inode(dir->d_sb, head, table);
			if (IS_ERR(inode)) {
				d_lookup_done(child);
				dput(child);
				return false;
			}
			d_set_d_op(child, &proc_sys_dentry_operations);
			struct dentry *res = d_splice_alias(inode, child);
			d_lookup_done(child);
			if (unlikely(res)) {
				if (IS_ERR(res)) {
					dput(child);
					return false;
				}
				dput(child);
				// d_splice_alias found an existing dentry for the inode, which takes the place of
				// the one allocated here.
				child = res;
			}
		}
	}
	struct inode *inode = d_inode(child);
	u64 ino = inode->i_ino;
	// The file type bits become the directory entry type: 0040000 >> 12 is 4 for a directory, and
	// 0100000 >> 12 is 8 for a regular file.
	unsigned int type = inode->i_mode >> 12;
	dput(child);
	return dir_emit(ctx, table->procname, (int)qname.len, ino, type);
}

bool fill_link_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
		     struct ctl_table *table)
{
	// Following the link consumes the use it is given, while the scan in proc_sys_readdir still
	// needs its own on the link's header, so a second one is taken.
	spin_lock(&sysctl_tree_lock);
	bool used = sysctl_use_header(head);
	spin_unlock(&sysctl_tree_lock);
	if (!used)
		return true;
	bool ret = true;
	// An unresolvable link is skipped.
	if (!follow_link_entry(&head, &table))
		ret = fill_cache(file, ctx, head, table);
	finish_header(head);
	return ret;
}

// The next entry in tree order whose header is live, with a use taken on it; the use on
// the previous one is dropped.
void next_entry(struct ctl_dir *dir, struct rb_node *from, struct ctl_table_header **phead,
		struct ctl_table **pentry)
{
	spin_lock(&sysctl_tree_lock);
	if (*phead)
		sysctl_unuse_header(*phead);
	*phead = nullptr;
	*pentry = nullptr;
	// The old use is dropped and the next node found under one hold of the lock, so `from` cannot
	// be erased in between. Headers being unregistered refuse the use and are passed over.
	for (struct rb_node *n = from ? rb_next(from) : rb_first(&dir->root); n; n = rb_next(n)) {
		struct ctl_node *node = rb_entry(n, struct ctl_node, node);
		if (sysctl_use_header(node->header)) {
			*phead = node->header;
			*pentry = node_entry(node);
			break;
		}
	}
	spin_unlock(&sysctl_tree_lock);
}

int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
	if (dir_emit_dots(file, ctx)) {
		// Positions 0 and 1 are the dots, so the first entry has 2. When a listing resumes with
		// ctx->pos at 4, the entries at 2 and 3 are walked but not emitted. ctx->pos moves only
		// after an entry was accepted, so one that did not fit comes first next time.
		loff_t pos = 2;
		struct ctl_table_header *h = nullptr;
		struct ctl_table *entry;
		for (next_entry(ctl_dir, nullptr, &h, &entry); h;) {
			if (pos++ >= ctx->pos) {
				bool more = S_ISLNK(entry->mode) ? fill_link_cache(file, ctx, h, entry)
								 : fill_cache(file, ctx, h, entry);
				if (!more) {
					finish_header(h);
					break;
				}
				ctx->pos = pos;
			}
			next_entry(ctl_dir, &h->node[entry - h->ctl_table].node, &h, &entry);
		}
	}
	finish_header(head);
	return 0;
}

int proc_sys_permission(struct inode *inode, int mask)
{
	// Sysctl files are never run.
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	if (!table) // /proc/sys itself
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
	finish_header(head);
	return error;
}

int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	// Mode and owner come from the table and its root, so they cannot be changed through the file;
	// other attributes, such as the times, are accepted.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int error = setattr_prepare(dentry, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

int proc_sys_getattr(const struct path *path, struct kstat *stat, u32, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	generic_fillattr(inode, stat);
	// Shows the table's present permission bits, which may have changed since the inode was made;
	// the file type still comes from the inode.
	if (table)
		stat->mode = (umode_t)((stat->mode & S_IFMT) | table->mode);
	finish_header(head);
	return 0;
}

int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	// -ECHILD makes the path walk try again outside RCU mode. There, 0 declares the dentry stale
	// once its table is being unregistered, which forces a new lookup.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	return !PROC_I(d_inode(dentry))->sysctl->unregistering;
}

int proc_sys_delete(const struct dentry *dentry)
{
	// A nonzero answer drops the dentry with its last reference instead of caching it, so names of
	// an unregistered table do not linger.
	return !!PROC_I(d_inode(dentry))->sysctl->unregistering;
}

int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name)
{
	// Under RCU walk the inode may already be gone.
	struct inode *inode = d_inode_rcu(dentry);
	// Nonzero means "no match" here.
	if (!inode || name->len != len || memcmp(name->name, str, len))
		return 1;
	struct ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl);
	// Dentries of one name from different sets can sit side by side in the cache; the visibility
	// test lets each caller match the one of its own set.
	return !head || !header_is_seen(head);
}

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

} // namespace

int proc_sys_init(void)
{
	struct proc_dir_entry *sys = proc_mkdir("sys", nullptr);
	if (!sys)
		return -ENOMEM;
	// The generic directory operations are replaced, so lookups below /proc/sys go through the
	// sysctl tree. This inode carries no header of its own, and grab_header then falls back to the
	// default root.
	sys->iops = &proc_sys_dir_operations;
	sys->fops = &proc_sys_dir_file_operations;
	sys->nlink = 0;
	sysctl_init();
	return 0;
}
