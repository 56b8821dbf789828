// The sysctl tree: tables registered under slash-separated paths, directories made on first use
// and shared between registrations, link entries that send a reader of a per-namespace set to
// its own copy, and unregistration that waits for the readers inside a table.
//
// Counts, all under sysctl_tree_lock: a header's `nreg` is the number of registrations that
// keep it in its directory (its own, plus one per header or subdirectory inserted below it
// for a directory, plus one per link pointing into a set); `used` counts the readers inside its
// table now; `count` keeps the memory (the registration plus one per inode built from it).
#include <ombri/sysctl.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "proc_sysctl_internal.h"

DEFINE_SPINLOCK(sysctl_tree_lock);

// Marks a directory as permanently empty: nothing may be registered in it afterwards.
struct ctl_table sysctl_mount_point[] = {{}};

namespace {

struct ctl_table root_table[] = {
	{.procname = "", .mode = S_IFDIR | 0555},
	{},
};

} // namespace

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

struct ctl_table_set *default_set_of(struct ctl_table_root *root)
{
	return &root->default_set;
}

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
	int cmp = memcmp(a, b, min(alen, blen));
	if (cmp)
		return cmp;
	return alen < blen ? -1 : alen > blen ? 1 : 0;
}

struct ctl_table *node_entry(struct ctl_node *node)
{
	struct ctl_table_header *head = node->header;
	return &head->ctl_table[node - head->node];
}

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
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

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
	struct ctl_table_header *head;
	struct ctl_table *entry = sysctl_find_entry(&head, dir, name, namelen);
	if (!entry)
		return (struct ctl_dir *)ERR_PTR(-ENOENT);
	if (!S_ISDIR(entry->mode))
		return (struct ctl_dir *)ERR_PTR(-ENOTDIR);
	return container_of(head, struct ctl_dir, header);
}

// The directory of the same path in another set (the default set for links).
struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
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
		link_table[i].data = link_root;
		names += len;
	}
	init_header(links, dir->header.root, set, node, link_table);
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
	if (IS_ERR(core_parent))
		return 0;
	if (get_links(core_parent, head->ctl_table, head->root))
		return 0;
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

int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	if (is_empty_dir(&dir->header))
		return -EROFS;
	bool mount_point = header->ctl_table == sysctl_mount_point;
	if (mount_point) {
		if (!RB_EMPTY_ROOT(&dir->root))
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
			subdir = find_subdir(dir, name, namelen);
			if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
				int err = insert_header(dir, &made->header);
				subdir = err ? (struct ctl_dir *)ERR_PTR(err) : made;
			}
		}
	}
	if (!IS_ERR(subdir)) {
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

bool checked_handler(proc_handler *h)
{
	return h == proc_dostring || h == proc_dointvec || h == proc_douintvec || h == proc_douintvec_minmax ||
	       h == proc_dointvec_minmax || h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
	       h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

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
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			err |= (check_failed(path, table, "bogus .mode 0%o", table->mode), -EINVAL);
	}
	return err ? -EINVAL : 0;
}

} // namespace

bool sysctl_use_header(struct ctl_table_header *head)
{
	if (head->unregistering)
		return false;
	head->used++;
	return true;
}

void sysctl_unuse_header(struct ctl_table_header *head)
{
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
		head->unregistering = UNREGISTERING_NOW;
		spin_unlock(&sysctl_tree_lock);
	} else {
		head->unregistering = UNREGISTERING_NOW;
		spin_unlock(&sysctl_tree_lock);
	}
	sysctl_prune_dentries(head);
	spin_lock(&sysctl_tree_lock);
	erase_entries(head, table_entries(head->ctl_table));
}

} // namespace

void sysctl_put_header(struct ctl_table_header *head)
{
	if (!--head->count)
		kfree_rcu(head, rcu);
}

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
	dir->header.nreg++;
	for (const char *name = path;;) {
		while (*name == '/')
			name++;
		if (!*name)
			break;
		const char *slash = strchr(name, '/');
		size_t namelen = slash ? (size_t)(slash - name) : strlen(name);
		dir = get_subdir(dir, name, namelen);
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
		c->sub[c->nr++] = {header, copied};
	}
	for (struct ctl_table *e = table; e->procname; e++) {
		if (!e->child)
			continue;
		size_t child_pos = pos;
		if (!append_path(path, &child_pos, e->procname))
			return -ENAMETOOLONG;
		int err = register_leaves(path, child_pos, e->child, set, c);
		path[pos] = '\0';
		if (err)
			return err;
	}
	return 0;
}

void unregister_container(struct container_header *c)
{
	while (c->nr--) {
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
	struct ctl_table *passed = table;
	bool fits = true;
	for (const struct ctl_path *p = path; fits && p->procname; p++)
		fits = append_path(buf, &pos, p->procname);
	// A table of one directory is a longer path.
	while (fits && table->procname && table->child && !table[1].procname) {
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
	init_header(&set->dir.header, root, set, nullptr, table);
	set->dir.root = RB_ROOT;
}

void retire_sysctl_set(struct ctl_table_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

// Inodes join a header's list only through the proc side's sysctl_make_inode.
void sysctl_prune_dentries(struct ctl_table_header *head)
{
	WARN_ON(!hlist_empty(&head->inodes));
}
