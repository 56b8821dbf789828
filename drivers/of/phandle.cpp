// Phandle lists with argument cells, nexus translation through "<stem>-map" properties
// and request-id maps ("msi-map", "iommu-map").
#include "of_private.h"
#include <ombri/errno.h>
#include <ombri/slab.h>

using namespace of_internal;

// Prepares a walk over a phandle list; of_phandle_iterator_next then delivers one entry per call,
// and of_phandle_iterator_args copies that entry's argument cells. The iterator is zeroed before
// the checks, so after a failed init cur is NULL and a call to next simply answers -ENOENT.
int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np, const char *list_name,
			     const char *cells_name, int cell_count)
{
	int size;
	memset(it, 0, sizeof(*it));
	// Without a cells property the caller must say how many cells an entry has.
	if (!cells_name && cell_count < 0)
		return -EINVAL;
	const __be32 *list = static_cast<const __be32 *>(of_get_property(np, list_name, &size));
	if (!list)
		return -ENOENT;
	it->cells_name = cells_name;
	it->cell_count = cell_count;
	it->parent = np;
	// The division drops a trailing partial cell: a 10-byte property ends after two cells.
	it->list_end = list + size / sizeof(*list);
	// phandle_end marks where the next entry begins, so it starts at the head of the list although
	// no entry has been read yet.
	it->phandle_end = list;
	it->cur = list;
	return 0;
}

// Returns 0 with node, phandle and cur_count set for the next entry, -ENOENT at the end of the
// list and -EINVAL for an entry that cannot be measured. Callers have to tell the last two apart.
int of_phandle_iterator_next(struct of_phandle_iterator *it)
{
	u32 count = 0;

	it->node = NULL;
	if (!it->cur || it->phandle_end >= it->list_end)
		return -ENOENT;

	// Jumps to the recorded end of the previous entry, so the walk stays in step whether or not
	// the caller read that entry's arguments.
	it->cur = it->phandle_end;
	it->phandle = be32_to_cpup(it->cur++);

	// A zero phandle is an empty entry: it has no arguments, leaves node NULL and still takes up
	// one index in the list.
	if (it->phandle) {
		it->node = of_find_node_by_phandle(it->phandle);
		// With a cells property the provider node decides the entry's length, so an unknown
		// phandle is fatal. With a fixed count the length is known anyway, and the entry is
		// delivered with node NULL.
		if (it->cells_name) {
			if (!it->node) {
				pr_err("%s: could not find phandle\n", of_path(it->parent).str());
				goto err;
			}
			if (of_property_read_u32(it->node, it->cells_name, &count)) {
				// A non-negative cell_count serves as the fallback for a provider that lacks the
				// cells property; -1 makes the property mandatory.
				if (it->cell_count >= 0) {
					count = (u32)it->cell_count;
				} else {
					pr_err("%s: could not get %s for %s\n", of_path(it->parent).str(), it->cells_name,
					       of_path(it->node).str());
					goto err;
				}
			}
		} else {
			count = (u32)it->cell_count;
		}

		// The remaining cells must hold this entry's arguments.
		if ((u64)(it->list_end - it->cur) < count) {
			if (it->cells_name)
				pr_err("%s: %s = %d found %ld\n", of_path(it->parent).str(), it->cells_name, (int)count,
				       (long)(it->list_end - it->cur));
			else
				pr_err("%s: phandle %s needs %d, found %ld\n", of_path(it->parent).str(),
				       it->node ? it->node->full_name : "<no-node>", it->cell_count,
				       (long)(it->list_end - it->cur));
			goto err;
		}
	}

	// cur now stands on the first argument. For an entry at cell 0 with two arguments, cur is cell
	// 1 and phandle_end becomes cell 3.
	it->phandle_end = it->cur + count;
	it->cur_count = count;
	return 0;

err:
	it->node = NULL;
	return -EINVAL;
}

// Copies the current entry's arguments in CPU byte order and returns how many were stored. cur
// moves along with the copy, so call it once per entry.
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size)
{
	int count = (int)it->cur_count;
	// An entry with more arguments than the caller has room for is cut to size with a warning. The
	// next step of the walk is unaffected because it starts from phandle_end.
	if (WARN_ON(size < count))
		count = size;
	for (int i = 0; i < count; i++)
		args[i] = be32_to_cpup(it->cur++);
	return count;
}

// Walks the list from its head, since entries may differ in length and the position of entry index
// is known only after measuring those before it. A malformed earlier entry therefore fails the
// lookup too. With out_args NULL this only tests that the entry exists.
static int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
					int cell_count, int index, struct of_phandle_args *out_args)
{
	struct of_phandle_iterator it;
	int rc, cur_index = 0;

	if (index < 0)
		return -EINVAL;

	of_for_each_phandle(&it, rc, np, list_name, cells_name, cell_count) {
		if (cur_index == index) {
			// An empty slot answers -ENOENT, the same code as an index past the end.
			if (!it.phandle)
				return -ENOENT;
			if (out_args) {
				int c = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
				// np can be NULL here despite the 0 return, when the list was read without a cells
				// property and the phandle matches no node.
				out_args->np = it.node;
				out_args->args_count = c;
			}
			return 0;
		}
		cur_index++;
	}
	// rc is -ENOENT at the end of the list, or the iterator's own error.
	return rc;
}

// Reads the property as bare phandles, so index counts cells: for two phandles, index 1 is the
// second cell. The result is NULL for a missing property, an empty slot or a phandle that no node
// carries.
struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index)
{
	struct of_phandle_args args;
	if (index < 0)
		return NULL;
	if (__of_parse_phandle_with_args(np, phandle_name, NULL, 0, index, &args))
		return NULL;
	return args.np;
}

int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
			       int index, struct of_phandle_args *out_args)
{
	int cell_count = -1;
	if (index < 0)
		return -EINVAL;
	// A NULL cells name means entries without argument cells.
	if (!cells_name)
		cell_count = 0;
	return __of_parse_phandle_with_args(np, list_name, cells_name, cell_count, index, out_args);
}

// Each non-empty entry has exactly cell_count arguments, whatever the provider's own cells
// property says. Since no provider is consulted, success does not guarantee a non-NULL
// out_args->np.
int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name, int cell_count,
				     int index, struct of_phandle_args *out_args)
{
	if (index < 0)
		return -EINVAL;
	return __of_parse_phandle_with_args(np, list_name, NULL, cell_count, index, out_args);
}

int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name)
{
	struct of_phandle_iterator it;
	int rc, cur_index = 0;

	// Without a cells property each cell is one entry, so 12 bytes count as 3.
	if (!cells_name) {
		int size;
		if (!of_get_property(np, list_name, &size))
			return -ENOENT;
		return size / (int)sizeof(__be32);
	}

	rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
	if (rc)
		return rc;
	// Empty entries are counted as well, which keeps the result usable as an upper bound for
	// index. One malformed entry turns the whole count into its error.
	while ((rc = of_phandle_iterator_next(&it)) == 0)
		cur_index++;
	if (rc != -ENOENT)
		return rc;
	return cur_index;
}

void of_print_phandle_args(const char *msg, const struct of_phandle_args *args)
{
	printk("%s %s", msg, of_path(args->np).str());
	for (int i = 0; i < args->args_count; i++) {
		const char delim = i ? ',' : ':';
		pr_cont("%c%08x", delim, args->args[i]);
	}
	pr_cont("\n");
}

// "<stem><suffix>" or "#<stem>-cells" in a fresh allocation; NULL when out of memory.
static char *make_prop_name(const char *prefix, const char *stem, const char *suffix)
{
	size_t a = strlen(prefix), b = strlen(stem), c = strlen(suffix);
	char *s = static_cast<char *>(kmalloc(a + b + c + 1, GFP_KERNEL));
	if (!s)
		return NULL;
	memcpy(s, prefix, a);
	memcpy(s + a, stem, b);
	// The extra byte copies the suffix's terminator.
	memcpy(s + a + b, suffix, c + 1);
	return s;
}

namespace {
// The four property names of a nexus stem, freed on every return.
struct nexus_names {
	// For the stem "msi" these are "#msi-cells", "msi-map", "msi-map-mask" and
	// "msi-map-pass-thru".
	char *cells, *map, *mask, *pass;
	explicit nexus_names(const char *stem)
		: cells(make_prop_name("#", stem, "-cells")), map(make_prop_name("", stem, "-map")),
		  mask(make_prop_name("", stem, "-map-mask")), pass(make_prop_name("", stem, "-map-pass-thru"))
	{
	}
	~nexus_names()
	{
		kfree(cells);
		kfree(map);
		kfree(mask);
		kfree(pass);
	}
	// A constructor cannot report a failed allocation, so the user has to check this before
	// reading any name.
	bool ok() const { return cells && map && mask && pass; }
	// Copying is disabled because two objects would free the same four strings.
	nexus_names(const nexus_names &) = delete;
	nexus_names &operator=(const nexus_names &) = delete;
};
} // namespace

// Looks up entry index as of_parse_phandle_with_args does, then follows map properties from node
// to node until one has no map. out_args is both the working state and the result, so it must not
// be NULL; it is rewritten after each matched record.
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name, const char *stem_name,
				   int index, struct of_phandle_args *out_args)
{
	// Stands in for a missing or short mask: with all bits set, each specifier cell must match
	// exactly. The value reads the same in either byte order.
	const __be32 dummy_mask[MAX_PHANDLE_ARGS] = {
		0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
		0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
		0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu,
	};
	const __be32 dummy_pass[MAX_PHANDLE_ARGS] = {};
	// The arguments are turned back to big-endian so that they can be compared with raw map cells
	// without converting each record.
	__be32 initial_match_array[MAX_PHANDLE_ARGS];
	const __be32 *match_array = initial_match_array;
	u32 list_size, new_size;
	int i, ret, map_len, match;
	struct device_node *cur, *new_np = NULL;

	if (index < 0)
		return -EINVAL;

	nexus_names names(stem_name);
	if (!names.ok())
		return -ENOMEM;

	ret = __of_parse_phandle_with_args(np, list_name, names.cells, -1, index, out_args);
	if (ret)
		return ret;

	// The provider's own cells property is the length of the specifier being translated.
	cur = out_args->np;
	ret = of_property_read_u32(cur, names.cells, &list_size);
	if (ret < 0)
		return ret;
	if (list_size > MAX_PHANDLE_ARGS)
		list_size = MAX_PHANDLE_ARGS;

	for (i = 0; i < (int)list_size; i++)
		initial_match_array[i] = cpu_to_be32(out_args->args[i]);

	// Holds the result for a dead end in the first map; it becomes 0 once a translation has been
	// made.
	ret = -EINVAL;
	while (cur) {
		const __be32 *map = static_cast<const __be32 *>(of_get_property(cur, names.map, &map_len));
		if (!map)
			return 0;
		map_len /= (int)sizeof(u32);

		int mask_len = 0;
		const __be32 *mask = static_cast<const __be32 *>(of_get_property(cur, names.mask, &mask_len));
		if (!mask || mask_len < (int)(list_size * sizeof(u32)))
			mask = dummy_mask;

		// Records are a child specifier, a phandle and the parent's specifier. Only a
		// first map that holds no record, or whose first record names no node, is an
		// error; any other dead end keeps the translation as it stands.
		match = 0;
		int record = 0;
		if (map_len <= (int)(list_size + 1))
			return ret;
		while (map_len > (int)(list_size + 1) && !match) {
			match = 1;
			// The loop does not stop at the first mismatch, because map and map_len must step over
			// the whole child specifier to reach the phandle. The mask applies to the difference:
			// 0x12 matches 0x02 under mask 0x0f, since 0x10 & 0x0f is 0.
			for (i = 0; i < (int)list_size; i++, map_len--)
				match &= !((match_array[i] ^ *map++) & mask[i]);

			new_np = of_find_node_by_phandle(be32_to_cpup(map));
			map++;
			map_len--;

			if (!new_np)
				return record == 0 ? ret : 0;
			record++;
			// A record leading to a disabled parent is passed over, so a later record can still
			// match. Its length is still needed below to find that record.
			if (!of_device_is_available(new_np))
				match = 0;

			ret = of_property_read_u32(new_np, names.cells, &new_size);
			if (ret)
				return ret;
			if (WARN_ON(new_size > MAX_PHANDLE_ARGS))
				return 0;
			if (map_len < (int)new_size)
				return 0;

			// Steps past the parent specifier; after a match, map - new_size points back at its
			// first cell.
			map += new_size;
			map_len -= (int)new_size;
		}
		if (!match)
			return 0;

		int pass_len = 0;
		const __be32 *pass = static_cast<const __be32 *>(of_get_property(cur, names.pass, &pass_len));
		if (!pass || pass_len < (int)(new_size * sizeof(u32)))
			pass = dummy_pass;

		// The parent specifier replaces the arguments, except for the pass-through bits.
		out_args->args_count = (int)new_size;
		match_array = map - new_size;
		// Bits set in pass come from the old argument, the others from the map: argument 0x12, map
		// cell 0x30 and pass 0x0f give 0x32. Cells beyond the old specifier's length are taken
		// from the map alone.
		for (i = 0; i < (int)new_size; i++) {
			__be32 val = *(map - new_size + i);
			if (i < (int)list_size) {
				val &= ~pass[i];
				val |= cpu_to_be32(out_args->args[i]) & pass[i];
			}
			out_args->args[i] = be32_to_cpu(val);
		}
		out_args->np = new_np;
		cur = new_np;
		list_size = new_size;
		// Later failures keep the translation as it stands.
		ret = 0;
	}
	return 0;
}

// Translates rid through records of four cells: rid base, phandle, output base and length. target
// filters as well as returns: if *target is NULL it receives the first matching node, otherwise
// only records naming that node count.
int of_map_rid(struct device_node *np, u32 rid, const char *map_name, const char *map_mask_name,
	       struct device_node **target, u32 *id_out)
{
	u32 map_mask, masked_rid;
	int map_len;
	const __be32 *map = NULL;

	if (!np || !map_name || (!target && !id_out))
		return -EINVAL;

	map = static_cast<const __be32 *>(of_get_property(np, map_name, &map_len));
	if (!map) {
		// Without a map the id passes through unchanged, but there is no node to offer a caller
		// who asked for one.
		if (target)
			return -ENODEV;
		*id_out = rid;
		return 0;
	}

	if (!map_len || map_len % (4 * (int)sizeof(*map))) {
		pr_err("%s: Error: Bad %s length: %d\n", of_path(np).str(), map_name, map_len);
		return -EINVAL;
	}

	// Stays all ones unless the mask property supplies a value, so by default the full rid is
	// compared.
	map_mask = 0xffffffff;
	if (map_mask_name)
		of_property_read_u32(np, map_mask_name, &map_mask);

	masked_rid = map_mask & rid;
	for (; map_len > 0; map_len -= 4 * (int)sizeof(*map), map += 4) {
		struct device_node *phandle_node;
		u32 rid_base = be32_to_cpup(map + 0);
		u32 phandle = be32_to_cpup(map + 1);
		u32 out_base = be32_to_cpup(map + 2);
		u32 rid_len = be32_to_cpup(map + 3);

		// Such a base has bits that masked_rid cannot have, so the record could not describe a
		// usable range.
		if (rid_base & ~map_mask) {
			pr_err("%s: Invalid %s translation - %s-mask (0x%x) ignores rid-base (0x%x)\n",
			       of_path(np).str(), map_name, map_name, map_mask, rid_base);
			return -EFAULT;
		}

		// The sum is taken in 64 bits because a range may end at the top of the id space:
		// 0xffffff00 + 0x100 would wrap to 0 in 32 bits.
		if (masked_rid < rid_base || (u64)masked_rid >= (u64)rid_base + rid_len)
			continue;

		phandle_node = of_find_node_by_phandle(phandle);
		if (!phandle_node)
			return -ENODEV;

		// When the caller already supplied a node, the looked-up one serves only for the pointer
		// comparison, so its reference is dropped first. Otherwise the reference passes to the
		// caller in *target.
		if (target) {
			if (*target)
				of_node_put(phandle_node);
			else
				*target = phandle_node;
			if (*target != phandle_node)
				continue;
		}

		// With base 0x100, length 0x80 and output base 0x8000, rid 0x110 becomes 0x8010.
		if (id_out)
			*id_out = masked_rid - rid_base + out_base;
		return 0;
	}

	// No matching record is not an error: the id passes through unchanged and *target keeps what
	// the caller put there.
	pr_info("%s: no %s translation for rid 0x%x on %s\n", of_path(np).str(), map_name, rid,
		target && *target ? of_path(*target).str() : "(null)");
	if (id_out)
		*id_out = rid;
	return 0;
}
