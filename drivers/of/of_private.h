/* Helpers shared by the device-tree core's files; not for drivers. */
#ifndef DRIVERS_OF_PRIVATE_H
#define DRIVERS_OF_PRIVATE_H

#include <ombri/of.h>
#include <ombri/string.h>

#undef pr_fmt
#define pr_fmt(fmt) "OF: " fmt

namespace of_internal {

/* Holds devtree_lock with interrupts off for the scope of a block. */
class devtree_guard {
public:
	devtree_guard() { raw_spin_lock_irqsave(&devtree_lock, flags_); }
	~devtree_guard() { raw_spin_unlock_irqrestore(&devtree_lock, flags_); }
	devtree_guard(const devtree_guard &) = delete;
	devtree_guard &operator=(const devtree_guard &) = delete;

private:
	unsigned long flags_;
};

inline int ascii_tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

/* "compatible" strings match without regard to case. */
inline bool str_eq_nocase(const char *a, const char *b)
{
	for (;; a++, b++) {
		if (ascii_tolower((unsigned char)*a) != ascii_tolower((unsigned char)*b))
			return false;
		if (!*a)
			return true;
	}
}

inline const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

/* Length of the leading part of s made of none of the characters in reject. */
inline size_t span_until(const char *s, const char *reject)
{
	size_t n = 0;
	for (; s[n]; n++)
		if (strchr(reject, s[n]))
			break;
	return n;
}

inline const char *str_end_or(const char *s, int c)
{
	const char *p = strchr(s, c);
	return p ? p : s + strlen(s);
}

/* A property value as a string, only when it ends within the property: values come from
 * the boot blob, and a string running off its property would read beyond it. */
inline const char *prop_str(const struct property *pp)
{
	if (!pp || !pp->value || pp->length <= 0)
		return NULL;
	const char *s = static_cast<const char *>(pp->value);
	return strnlen(s, (size_t)pp->length) < (size_t)pp->length ? s : NULL;
}

inline const char *__node_str(const struct device_node *np, const char *name)
{
	return prop_str(__of_find_property(np, name, NULL));
}

/* The node's name for comparisons: full_name after its last '/' up to the first '@'. */
inline size_t node_name_len(const char *base)
{
	const char *at = strchr(base, '@');
	return at ? (size_t)(at - base) : strlen(base);
}

/* A node's full path for messages, built by walking up from the node. */
class of_path {
public:
	explicit of_path(const struct device_node *np);
	const char *str() const { return buf_; }

private:
	char buf_[256];
};

int __of_device_is_compatible(const struct device_node *device, const char *compat, const char *type,
			      const char *name);
const struct of_device_id *__of_match_node(const struct of_device_id *matches, const struct device_node *node);
struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path);
bool __of_node_is_type(const struct device_node *np, const char *type);
/* Whether the root's (address, size) cell counts make entries that can be read: a broken
 * blob's counts may be negative, zero in sum or absurdly large. */
bool dt_root_cells_usable(void);

// The blob's CRC-32 over its whole size, as checked at boot and before the blob is shown.
u32 fdt_blob_crc(const void *blob);

} // namespace of_internal

#endif
