// The live tree: anchors, locks, lookups, "compatible" scoring, availability, the phandle
// cache, aliases, CPU and cache nodes and run-time property changes.
#include "of_private.h"
#include <ombri/cpu_logical_map.h>
#include <ombri/slab.h>
#include <ombri/errno.h>
#include <ombri/bug.h>

using namespace of_internal;

// Holds the global roots of the live tree and the walks, searches and edits that work on it. Nodes
// are linked by parent, child and sibling pointers, and whole-tree searches follow them in
// depth-first order from of_root. Helpers such as __of_find_property do no locking, while partners
// such as of_find_property wrap them in a devtree_guard, so code already inside a guard must call
// the unlocked form. Lookups return plain pointers and take no reference. Property edits and alias
// list readers also hold of_tree_mutex. of_root must be set before of_alias_scan runs, and alias
// paths resolve only once that has set of_aliases.
struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases;
struct device_node *of_stdout;
// Points into the string that named the console, just after its ':'; NULL when that string carries
// no options.
const char *of_stdout_opts;

// Lock order: of_tree_mutex before devtree_lock. Nothing under devtree_lock sleeps.
DEFINE_RAW_SPINLOCK(devtree_lock);
// Held across a whole property change, including the sysfs step that may sleep, so that list and
// files change in the same order.
DEFINE_MUTEX(of_tree_mutex);
LIST_HEAD(of_alias_list);

// Direct-mapped table: a node sits at its phandle masked by of_phandle_cache_mask. It is only a
// shortcut, so a NULL table or an overwritten slot costs a tree walk, not a wrong answer.
struct device_node **of_phandle_cache;
// Table size minus one, the size being a power of two; 0 while there is no table.
u32 of_phandle_cache_mask;

bool of_node_name_eq(const struct device_node *np, const char *name)
{
	if (!np)
		return false;
	const char *node_name = kbasename(np->full_name);
	size_t len = node_name_len(node_name);
	// Both tests are needed: strncmp alone would let "uart2" match a node name whose measured
	// length covers just "uart".
	return strlen(name) == len && strncmp(node_name, name, len) == 0;
}

bool of_node_name_prefix(const struct device_node *np, const char *prefix)
{
	if (!np)
		return false;
	return strncmp(kbasename(np->full_name), prefix, strlen(prefix)) == 0;
}

bool of_internal::__of_node_is_type(const struct device_node *np, const char *type)
{
	const char *match = __node_str(np, "device_type");
	return np && match && type && strcmp(match, type) == 0;
}

// Writes *lenp only on a match, so a caller must check the result before it reads the length. The
// caller provides the locking.
struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	if (!np)
		return NULL;
	for (struct property *pp = np->properties; pp; pp = pp->next) {
		if (strcmp(pp->name, name) == 0) {
			if (lenp)
				*lenp = pp->length;
			return pp;
		}
	}
	return NULL;
}

// The record is used after the lock is dropped. That works because of_remove_property and
// of_update_property move old records to deadprops instead of freeing them.
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	devtree_guard g;
	return __of_find_property(np, name, lenp);
}

const void *__of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = __of_find_property(np, name, lenp);
	return pp ? pp->value : NULL;
}

const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = of_find_property(np, name, lenp);
	return pp ? pp->value : NULL;
}

// Depth-first step: first child, else next sibling, else the sibling of the nearest ancestor that
// has one. With root holding a and b, and a holding a1, the order is root, a, a1, b, NULL. A NULL
// prev starts at the root.
struct device_node *__of_find_all_nodes(struct device_node *prev)
{
	struct device_node *np;
	if (!prev)
		return of_root;
	if (prev->child)
		return prev->child;
	// Climbs past nodes that are last in their sibling list; running off the root leaves np NULL,
	// which ends the walk.
	for (np = prev; np && !np->sibling; np = np->parent)
		;
	return np ? np->sibling : NULL;
}

struct device_node *of_find_all_nodes(struct device_node *prev)
{
	devtree_guard g;
	return __of_find_all_nodes(prev);
}

struct device_node *of_get_parent(const struct device_node *node)
{
	if (!node)
		return NULL;
	devtree_guard g;
	return node->parent;
}

// Steps upward without releasing anything for the node passed in, as no reference is counted here.
struct device_node *of_get_next_parent(struct device_node *node)
{
	return of_get_parent(node);
}

// prev must be a child of node, because only its sibling pointer is followed and the parent is not
// checked.
static struct device_node *__of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	if (!node)
		return NULL;
	return prev ? prev->sibling : node->child;
}

struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	devtree_guard g;
	return __of_get_next_child(node, prev);
}

// Skips unavailable siblings under a single guard, hence the unlocked availability check inside
// the loop.
struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev)
{
	devtree_guard g;
	struct device_node *next = __of_get_next_child(node, prev);
	while (next && !__of_device_is_available(next))
		next = next->sibling;
	return next;
}

// Algorithm: a "compatible" match at position i outweighs any type or name match, and
// every given criterion must hold for a non-zero score.
int of_internal::__of_device_is_compatible(const struct device_node *device, const char *compat, const char *type,
					   const char *name)
{
	int score = 0;
	if (compat && compat[0]) {
		struct property *prop = __of_find_property(device, "compatible", NULL);
		int index = 0;
		for (const char *cp = of_prop_next_string(prop, NULL); cp; cp = of_prop_next_string(prop, cp), index++) {
			if (str_eq_nocase(cp, compat)) {
				// Positions lie 4 apart while type and name add at most 3, so an earlier string
				// wins. Position 0 gives 1073741823; position 1 with both type and name gives
				// 1073741819 + 3 = 1073741822, still lower.
				score = INT_MAX / 2 - (index << 2);
				break;
			}
		}
		// A requested string that was not found rules the device out, whatever its type or name.
		if (!score)
			return 0;
	}
	if (type && type[0]) {
		if (!__of_node_is_type(device, type))
			return 0;
		score += 2;
	}
	if (name && name[0]) {
		if (!of_node_name_eq(device, name))
			return 0;
		score++;
	}
	return score;
}

int of_device_is_compatible(const struct device_node *device, const char *compat)
{
	devtree_guard g;
	return __of_device_is_compatible(device, compat, NULL, NULL);
}

// Returns the best score over the list, so the order of the caller's strings does not matter; what
// counts is how early a match stands in the device's own property. The lock is taken anew for each
// string.
int of_device_compatible_match(const struct device_node *device, const char *const *compat)
{
	int score = 0;
	if (!compat)
		return 0;
	for (; *compat; compat++) {
		int tmp = of_device_is_compatible(device, *compat);
		if (tmp > score)
			score = tmp;
	}
	return score;
}

int of_machine_is_compatible(const char *compat)
{
	struct device_node *root = of_find_node_by_path("/");
	return root ? of_device_is_compatible(root, compat) : 0;
}

// No guard is held here, because of_device_is_compatible takes the lock for each child.
struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible)
{
	struct device_node *child;
	for_each_child_of_node(parent, child) {
		if (of_device_is_compatible(child, compatible))
			return child;
	}
	return NULL;
}

struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
	struct device_node *child;
	for_each_child_of_node(node, child) {
		if (of_node_name_eq(child, name))
			return child;
	}
	return NULL;
}

// Availability: no "status", a status record without value, or "okay"/"ok".
bool __of_device_is_available(const struct device_node *device)
{
	if (!device)
		return false;
	int len;
	// Only a missing property or a missing value counts as available by default.
	struct property *pp = __of_find_property(device, "status", &len);
	if (!pp || !pp->value)
		return true;
	const char *status = prop_str(pp);
	// A value that prop_str turns down makes the device unavailable, unlike a record with no value
	// at all.
	return status && (strcmp(status, "okay") == 0 || strcmp(status, "ok") == 0);
}

bool of_device_is_available(const struct device_node *device)
{
	devtree_guard g;
	return __of_device_is_available(device);
}

bool of_device_is_big_endian(const struct device_node *device)
{
	return of_property_read_bool(device, "big-endian");
}

// Copies the first compatible string without its vendor part, cut to fit: "acme,uart" gives
// "uart", and with len 4 it gives "uar" plus the NUL.
int of_modalias_node(struct device_node *node, char *modalias, int len)
{
	const char *compatible;
	int cplen;
	compatible = static_cast<const char *>(of_get_property(node, "compatible", &cplen));
	// The string must end inside the property, or the strchr and strlen below would run past the
	// value. An empty property fails here too, as 0 >= 0.
	if (!compatible || (int)strnlen(compatible, (size_t)cplen) >= cplen || len <= 0)
		return -ENODEV;
	const char *p = strchr(compatible, ',');
	const char *src = p ? p + 1 : compatible;
	size_t n = strlen(src);
	if (n >= (size_t)len)
		n = (size_t)len - 1;
	memcpy(modalias, src, n);
	modalias[n] = 0;
	return 0;
}

// Cell counts describe a node's children, so the search starts at the parent and climbs to the
// nearest ancestor that has the property. The root, having no parent, is asked itself. The default
// is 1.
static int of_n_cells(struct device_node *np, const char *name)
{
	if (np && np->parent)
		np = np->parent;
	for (; np; np = np->parent) {
		u32 cells;
		if (of_property_read_u32(np, name, &cells) == 0)
			return (int)cells;
	}
	return 1;
}

int of_n_addr_cells(struct device_node *np) { return of_n_cells(np, "#address-cells"); }
int of_n_size_cells(struct device_node *np) { return of_n_cells(np, "#size-cells"); }

// Scores the node against each table entry and keeps the best. The table must end with an entry
// whose name, type and compatible are all empty. The caller holds devtree_lock.
const struct of_device_id *of_internal::__of_match_node(const struct of_device_id *matches,
							 const struct device_node *node)
{
	const struct of_device_id *best_match = NULL;
	int best_score = 0;
	if (!matches)
		return NULL;
	for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
		int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
		// The strict comparison drops zero scores and leaves a tie with the earlier entry.
		if (score > best_score) {
			best_match = matches;
			best_score = score;
		}
	}
	return best_match;
}

const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node)
{
	devtree_guard g;
	return __of_match_node(matches, node);
}

// Tree order decides which node is returned; the score only chooses among table entries for that
// node. *match is cleared first, so it reads NULL when nothing is found.
struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
						    const struct of_device_id **match)
{
	struct device_node *np;
	if (match)
		*match = NULL;
	devtree_guard g;
	for_each_of_allnodes_from(from, np) {
		const struct of_device_id *m = __of_match_node(matches, np);
		if (m) {
			if (match)
				*match = m;
			return np;
		}
	}
	return NULL;
}

// "from" starts after the given node; NULL starts at the root itself.
template <typename Pred>
static struct device_node *find_from(struct device_node *from, Pred pred)
{
	// The guard spans the whole walk, so pred runs under the spinlock: it must not sleep or call a
	// function that takes devtree_lock.
	devtree_guard g;
	struct device_node *np = from ? __of_find_all_nodes(from) : of_root;
	for (; np; np = __of_find_all_nodes(np))
		if (pred(np))
			return np;
	return NULL;
}

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	return find_from(from, [name](struct device_node *np) { return of_node_name_eq(np, name); });
}

struct device_node *of_find_node_by_type(struct device_node *from, const char *type)
{
	return find_from(from, [type](struct device_node *np) { return __of_node_is_type(np, type); });
}

// Both criteria must hold, and a NULL or empty one is skipped. With neither given the score stays
// 0 and no node is found.
struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compatible)
{
	return find_from(from, [type, compatible](struct device_node *np) {
		return __of_device_is_compatible(np, compatible, type, NULL) != 0;
	});
}

struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name)
{
	return find_from(from, [prop_name](struct device_node *np) {
		return __of_find_property(np, prop_name, NULL) != NULL;
	});
}

// One path component: the child whose own name (unit address included) is exactly the
// component up to the next '/' or ':'.
static struct device_node *__of_find_child_by_component(struct device_node *parent, const char *path)
{
	// An empty component, as left by a doubled or trailing '/', finds no child.
	size_t len = span_until(path, "/:");
	if (!len)
		return NULL;
	for (struct device_node *child = parent->child; child; child = child->sibling) {
		const char *name = kbasename(child->full_name);
		// The length test stops "uart" from matching a child named "uart@1000", whose first four
		// characters agree.
		if (strncmp(path, name, len) == 0 && strlen(name) == len)
			return child;
	}
	return NULL;
}

// Descends one component for each '/', starting from node; a component that is not found makes
// node NULL and ends the loop. The caller holds devtree_lock.
struct device_node *of_internal::__of_find_node_by_path(struct device_node *node, const char *path)
{
	const char *separator = strchr(path, ':');
	while (node && *path == '/') {
		path++;
		node = __of_find_child_by_component(node, path);
		path = str_end_or(path, '/');
		// Options may contain a '/', as in "/soc/uart:a/b". Once path has moved past the ':' the
		// rest is option text and must not be looked up as a child.
		if (separator && separator < path)
			break;
	}
	return node;
}

// Alias values may name other aliases; a loop among them in a bad blob must not recurse
// without end, so resolution through aliases stops after a few steps.
static constexpr int max_alias_depth = 8;

// Resolves an absolute path from the root, or one whose first component names an alias. For
// "serial0/port:x" the alias property "serial0" gives the start node, and "/port:x" is then walked
// from there.
static struct device_node *find_node_by_path_depth(const char *path, const char **opts, int depth)
{
	struct device_node *np = NULL;
	const char *separator = strchr(path, ':');

	if (opts)
		*opts = separator ? separator + 1 : NULL;
	if (strcmp(path, "/") == 0)
		return of_root;

	if (*path != '/') {
		const char *p = str_end_or(path, '/');
		// The alias name ends at the ':' when that comes before the first '/', so "serial0:x"
		// looks up "serial0".
		if (separator && separator < p)
			p = separator;
		size_t len = (size_t)(p - path);
		// The outer call has depth 0, so at most eight aliases are followed before the lookup
		// gives up with NULL.
		if (!of_aliases || depth >= max_alias_depth)
			return NULL;
		for (struct property *pp = of_aliases->properties; pp; pp = pp->next) {
			if (strlen(pp->name) == len && strncmp(pp->name, path, len) == 0) {
				const char *target = prop_str(pp);
				// Options inside the alias value are dropped, as only those of the outer path are
				// reported. This call takes devtree_lock itself, so it has to finish before the
				// guard below is taken.
				if (target)
					np = find_node_by_path_depth(target, NULL, depth + 1);
				break;
			}
		}
		if (!np)
			return NULL;
		path = p;
	}

	devtree_guard g;
	if (!np)
		np = of_root;
	return __of_find_node_by_path(np, path);
}

struct device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
	return find_node_by_path_depth(path, opts, 0);
}

struct device_node *of_find_node_by_path(const char *path)
{
	return of_find_node_opts_by_path(path, NULL);
}

// Smallest power of two not below n, so 5 gives 8 and 8 stays 8.
static u32 roundup_pow_of_two_u32(u32 n)
{
	u32 r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

static bool cacheable_phandle(u32 ph) { return ph && ph != OF_PHANDLE_ILLEGAL; }

// Rebuilds the table from the current tree. The guard keeps lookups from seeing the old table
// after it is freed or the new one with the wrong mask.
void of_phandle_cache_build(void)
{
	struct device_node *np;
	u32 count = 0;
	devtree_guard g;

	kfree(of_phandle_cache);
	of_phandle_cache = NULL;
	of_phandle_cache_mask = 0;

	for_each_of_allnodes(np)
		if (cacheable_phandle(np->phandle))
			count++;
	if (!count)
		return;

	u32 size = roundup_pow_of_two_u32(count);
	// GFP_ATOMIC because the spinlock is held. If the allocation fails the table stays NULL and
	// lookups walk the tree.
	struct device_node **cache =
		static_cast<struct device_node **>(kcalloc(size, sizeof(*cache), GFP_ATOMIC));
	if (!cache)
		return;
	of_phandle_cache = cache;
	of_phandle_cache_mask = size - 1;
	// With 4 slots, phandles 1 and 5 share slot 1 and the later node stays; looking up the other
	// fails the phandle comparison and falls back to the walk.
	for_each_of_allnodes(np)
		if (cacheable_phandle(np->phandle))
			of_phandle_cache[np->phandle & of_phandle_cache_mask] = np;
}

int of_phandle_cache_free(void)
{
	devtree_guard g;
	kfree(of_phandle_cache);
	of_phandle_cache = NULL;
	of_phandle_cache_mask = 0;
	return 0;
}

struct device_node *of_find_node_by_phandle(phandle handle)
{
	struct device_node *np = NULL;
	if (!handle)
		return NULL;

	devtree_guard g;
	u32 slot = handle & of_phandle_cache_mask;
	// The stored node's phandle is compared because several handles can share a slot.
	if (of_phandle_cache && of_phandle_cache[slot] && of_phandle_cache[slot]->phandle == handle) {
		np = of_phandle_cache[slot];
		// A detached node must not be handed out, so its slot is emptied and the tree is searched
		// instead.
		if (WARN_ON_ONCE(of_node_check_flag(np, OF_DETACHED))) {
			of_phandle_cache[slot] = NULL;
			np = NULL;
		}
	}
	if (!np) {
		for_each_of_allnodes(np)
			if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
				// Refills the slot, so a repeated lookup of this handle skips the walk.
				if (of_phandle_cache)
					of_phandle_cache[slot] = np;
				break;
			}
	}
	return np;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The trailing decimal digits of an alias name; false when there are none or they overflow.
static bool parse_alias_id(const char *digits, int *id)
{
	long v = 0;
	if (!*digits)
		return false;
	for (; *digits; digits++) {
		// v is at most INT_MAX before each step, so the product still fits a 64-bit long and the
		// check below catches the overflow.
		v = v * 10 + (*digits - '0');
		if (v > INT_MAX)
			return false;
	}
	*id = (int)v;
	return true;
}

// Finds the alias, chosen and console nodes, then turns each usable alias into a list entry:
// "serial12" becomes stem "serial" with id 12. Entries come from dt_alloc, and one that cannot be
// allocated is skipped.
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align))
{
	// Must come before the console lookup below, whose path may start with an alias name.
	of_aliases = of_find_node_by_path("/aliases");
	of_chosen = of_find_node_by_path("/chosen");
	if (!of_chosen)
		of_chosen = of_find_node_by_path("/chosen@0");

	if (of_chosen) {
		const char *name = __node_str(of_chosen, "stdout-path");
		if (!name)
			name = __node_str(of_chosen, "ombri,stdout-path");
		if (name)
			of_stdout = of_find_node_opts_by_path(name, &of_stdout_opts);
	}

	if (!of_aliases)
		return;

	struct property *pp;
	for_each_property_of_node(of_aliases, pp) {
		const char *start = pp->name;
		// These are the node's own bookkeeping properties, not aliases.
		if (strcmp(start, "name") == 0 || strcmp(start, "phandle") == 0 || strcmp(start, "ombri,phandle") == 0)
			continue;
		const char *path = prop_str(pp);
		struct device_node *np = path ? of_find_node_by_path(path) : NULL;
		if (!np)
			continue;

		const char *end = start + strlen(start);
		// Walks back over the trailing digits only, so "i2c1" splits into "i2c" and 1.
		while (end > start && is_digit(end[-1]))
			end--;
		int id;
		if (!parse_alias_id(end, &id))
			continue;
		size_t len = (size_t)(end - start);

		// The additional len + 1 bytes hold the stem and its NUL behind the structure.
		auto *ap = static_cast<struct of_alias_entry *>(dt_alloc(sizeof(struct of_alias_entry) + len + 1, 8));
		if (!ap)
			continue;
		memset(ap, 0, sizeof(*ap) + len + 1);
		// The full name is not copied, so the property's name must live as long as the entry.
		ap->alias = start;
		ap->np = np;
		ap->id = id;
		memcpy(ap->stem, start, len);
		ap->stem[len] = 0;
		list_add_tail(&ap->link, &of_alias_list);
	}
}

int of_alias_get_id(struct device_node *np, const char *stem)
{
	struct of_alias_entry *app;
	mutex_guard g(&of_tree_mutex);
	list_for_each_entry(app, &of_alias_list, link) {
		if (strcmp(app->stem, stem) == 0 && np == app->np)
			return app->id;
	}
	return -ENODEV;
}

int of_alias_get_highest_id(const char *stem)
{
	struct of_alias_entry *app;
	// The negative start is lower than any parsed id, so id 0 counts and an unknown stem returns
	// -ENODEV.
	int id = -ENODEV;
	mutex_guard g(&of_tree_mutex);
	list_for_each_entry(app, &of_alias_list, link) {
		if (strcmp(app->stem, stem) == 0 && app->id > id)
			id = app->id;
	}
	return id;
}

// Sets one bit for each id of the stem whose node matches the table. An id outside nbits is
// reported and makes the result -EOVERFLOW, but the remaining aliases are still recorded.
int of_alias_get_alias_list(const struct of_device_id *matches, const char *stem, unsigned long *bitmap,
			    unsigned int nbits)
{
	constexpr unsigned int bits_per_long = sizeof(unsigned long) * 8;
	struct of_alias_entry *app;
	int ret = 0;

	// Clears whole longs: with 64-bit longs, nbits 70 clears two.
	memset(bitmap, 0, DIV_ROUND_UP(nbits, bits_per_long) * sizeof(unsigned long));

	mutex_guard g(&of_tree_mutex);
	list_for_each_entry(app, &of_alias_list, link) {
		if (strcmp(app->stem, stem) != 0)
			continue;
		bool matched;
		{
			// Taken inside of_tree_mutex, which is the documented order, and released before the
			// message below can be printed.
			devtree_guard dg;
			matched = __of_match_node(matches, app->np) != NULL;
		}
		if (!matched)
			continue;
		if ((unsigned int)app->id >= nbits) {
			pr_warn("%s: ID %d >= than bitmap field %d\n", "of_alias_get_alias_list", app->id, nbits);
			ret = -EOVERFLOW;
		} else {
			// With 64-bit longs, id 70 lands in word 1, bit 6.
			bitmap[app->id / bits_per_long] |= 1UL << (app->id % bits_per_long);
		}
	}
	return ret;
}

// Covers "fail" and forms such as "fail-xyz". A CPU marked "disabled" is not a failed one, so the
// CPU walk still returns it.
static bool status_is_fail(const struct device_node *np)
{
	const char *status = __node_str(np, "status");
	return status && (strcmp(status, "fail") == 0 || strncmp(status, "fail-", 5) == 0);
}

struct device_node *of_get_next_cpu_node(struct device_node *prev)
{
	struct device_node *next = NULL;
	struct device_node *cpus = NULL;

	if (!prev) {
		// Looked up before the guard, since the path lookup takes devtree_lock itself.
		cpus = of_find_node_by_path("/cpus");
		if (!cpus)
			return NULL;
	}
	devtree_guard g;
	next = prev ? prev->sibling : cpus->child;
	for (; next; next = next->sibling) {
		if (status_is_fail(next))
			continue;
		if (of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu"))
			break;
	}
	return next;
}

// The CPU's hardware id is one "reg" entry of #address-cells cells; the entry's index is
// the thread number.
static bool __of_find_n_match_cpu_property(struct device_node *cpun, int cpu, unsigned int *thread)
{
	int ac = of_n_addr_cells(cpun);
	int prop_len;
	const __be32 *cell = static_cast<const __be32 *>(of_get_property(cpun, "reg", &prop_len));
	// A CPU node with no "reg" under a parent with zero address cells stands for hardware id 0.
	if (!cell && !ac && arch_match_cpu_phys_id(cpu, 0))
		return true;
	if (!cell || !ac || ac > 2)
		return false;
	// Whole entries only: 16 bytes with two address cells make 2 entries, and a trailing partial
	// entry is ignored.
	int entries = prop_len / (int)(sizeof(*cell) * (size_t)ac);
	for (int tid = 0; tid < entries; tid++) {
		u64 hwid = of_read_number(cell, ac);
		if (arch_match_cpu_phys_id(cpu, hwid)) {
			if (thread)
				*thread = (unsigned int)tid;
			return true;
		}
		cell += ac;
	}
	return false;
}

struct device_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
	struct device_node *cpun;
	for_each_of_cpu_node(cpun) {
		if (__of_find_n_match_cpu_property(cpun, cpu, thread))
			return cpun;
	}
	return NULL;
}

// Inverts of_get_cpu_node by trying each logical number, so every step walks the CPU nodes again.
int of_cpu_node_to_id(struct device_node *np)
{
	// No CPU devices exist before the driver core: every CPU's node comes from the tree.
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (of_get_cpu_node(cpu, NULL) == np)
			return cpu;
	}
	return -ENODEV;
}

struct device_node *of_find_next_cache_node(const struct device_node *np)
{
	struct device_node *child = of_parse_phandle(np, "l2-cache", 0);
	if (!child)
		child = of_parse_phandle(np, "next-level-cache", 0);
	return child;
}

// Follows the chain from the CPU node and reads "cache-level" from the last node reached, which is
// the CPU node itself if it names no cache. The result is 0 when there is no CPU node or no such
// property.
int of_find_last_cache_level(unsigned int cpu)
{
	u32 cache_level = 0;
	struct device_node *prev = NULL;
	struct device_node *np = of_get_cpu_node((int)cpu, NULL);
	// A cache chain that loops in a bad blob must not hang the caller: a chain is never
	// longer than the number of nodes, and far shorter in practice.
	for (int steps = 0; np && steps < 64; steps++) {
		prev = np;
		np = of_find_next_cache_node(np);
	}
	if (prev)
		of_property_read_u32(prev, "cache-level", &cache_level);
	return (int)cache_level;
}

// Appends prop at the end of the list, or returns -EEXIST if the name is taken. The list keeps the
// pointer itself, so prop must outlive its use in the tree.
int of_add_property(struct device_node *np, struct property *prop)
{
	mutex_guard mg(&of_tree_mutex);
	{
		devtree_guard g;
		struct property **next = &np->properties;
		prop->next = NULL;
		for (; *next; next = &(*next)->next)
			if (strcmp(prop->name, (*next)->name) == 0)
				return -EEXIST;
		*next = prop;
	}
	// The file is made outside the spinlock: sysfs sleeps.
	return of_sysfs_add_prop(np, prop);
}

int of_remove_property(struct device_node *np, struct property *prop)
{
	if (!prop)
		return -ENODEV;
	mutex_guard mg(&of_tree_mutex);
	bool found = false;
	{
		devtree_guard g;
		for (struct property **next = &np->properties; *next; next = &(*next)->next) {
			// Matches the record itself, not its name, so a different record of the same name
			// gives -ENODEV.
			if (*next == prop) {
				*next = prop->next;
				// The record is kept on deadprops because readers may still hold pointers to it or
				// its value.
				prop->next = np->deadprops;
				np->deadprops = prop;
				found = true;
				break;
			}
		}
	}
	if (!found)
		return -ENODEV;
	of_sysfs_remove_prop(np, prop);
	return 0;
}

// Replaces the property of the same name in place, or appends newprop when there is none, in which
// case sysfs is given a NULL old property.
int of_update_property(struct device_node *np, struct property *newprop)
{
	if (!newprop->name)
		return -EINVAL;
	mutex_guard mg(&of_tree_mutex);
	struct property *oldprop = NULL;
	{
		devtree_guard g;
		struct property **next = &np->properties;
		for (; *next; next = &(*next)->next) {
			if (strcmp((*next)->name, newprop->name) == 0) {
				oldprop = *next;
				// Must be read before oldprop->next is redirected to deadprops, or the rest of the
				// list would be lost.
				newprop->next = oldprop->next;
				*next = newprop;
				oldprop->next = np->deadprops;
				np->deadprops = oldprop;
				break;
			}
		}
		// Without a match the loop has left next at the final NULL link, which is where the new
		// record goes.
		if (!oldprop) {
			newprop->next = NULL;
			*next = newprop;
		}
	}
	of_sysfs_update_prop(np, newprop, oldprop);
	return 0;
}

of_internal::of_path::of_path(const struct device_node *np)
{
	// Components are gathered leaf first, then written root first.
	const struct device_node *chain[64];
	int depth = 0;
	// Stops before the root, which has no parent and adds no component. Depth 0 therefore means
	// the root or NULL, and both are written as "/".
	for (; np && np->parent && depth < (int)ARRAY_SIZE(chain); np = np->parent)
		chain[depth++] = np;
	size_t len = 0;
	buf_[0] = 0;
	if (!depth) {
		buf_[0] = '/';
		buf_[1] = 0;
		return;
	}
	while (depth--) {
		const char *name = kbasename(chain[depth]->full_name);
		size_t n = strlen(name);
		// Counts the '/', the name and the NUL. A component that does not fit ends the path there,
		// so the text is cut between components and stays terminated.
		if (len + 1 + n + 1 > sizeof(buf_))
			break;
		buf_[len++] = '/';
		memcpy(buf_ + len, name, n);
		len += n;
		buf_[len] = 0;
	}
}
