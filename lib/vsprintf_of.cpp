// %pOF: device-tree nodes in the formatter. The letters after "OF" choose the parts, joined
// by ':'; the width applies to the whole result.
#include "vsprintf_internal.h"

#include <ombri/of.h>
#include <ombri/string.h>

namespace vsprintf_detail {

namespace {

// Renders a device-tree node as text. device_node_string walks the letters after "OF", writes each
// part straight to the output and adds its characters to len, including those dropped past the
// end. The parts themselves are written without a width; widen_string pads the whole at the end,
// and it relies on len being exact to find the start of the text.
constexpr fmt_spec plain = make_spec(10, -1, -1, 0);

char *put_string(char *buf, char *end, const char *s, int *len)
{
	for (; *s; s++, (*len)++)
		put_char(buf, end, *s);
	return buf;
}

// The last path component, unit address included; "/" for the root.
const char *component(const struct device_node *np)
{
	if (!np->parent)
		return "/";
	const char *name = np->full_name ? np->full_name : "";
	const char *slash = strrchr(name, '/');
	return slash ? slash + 1 : name;
}

// Collects the nodes from np upwards, leaving out the root, and prints them in reverse, so the
// path reads from the top: "/soc/uart@1000".
char *full_path(char *buf, char *end, const struct device_node *np, int *len)
{
	if (!np->parent)
		return put_string(buf, end, "/", len);
	const struct device_node *chain[64];
	int depth = 0;
	// A loop in a damaged tree cannot make this walk for ever.
	for (const struct device_node *n = np; n->parent && depth < 64; n = n->parent)
		chain[depth++] = n;
	while (depth--) {
		put_char(buf, end, '/');
		(*len)++;
		buf = put_string(buf, end, component(chain[depth]), len);
	}
	return buf;
}

} // namespace

char *device_node_string(char *buf, char *end, struct device_node *dn, fmt_spec spec, const char *fmt)
{
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pO?)", spec);
	if (check_pointer(&buf, end, dn, spec))
		return buf;

	static const char letters_ok[] = "fnpPFcC";
	const char *letters = fmt + 2;
	// An absent or unknown first letter falls back to the full path.
	if (!*letters || !strchr(letters_ok, *letters))
		letters = "f";
	int len = 0;
	for (bool first = true; *letters && strchr(letters_ok, *letters); letters++, first = false) {
		if (!first) {
			put_char(buf, end, ':');
			len++;
		}
		switch (*letters) {
		case 'f':
			buf = full_path(buf, end, dn, &len);
			break;
		case 'n': {
			const char *c = component(dn);
			// The unit address is cut off: "uart@1000" prints as "uart".
			for (; *c && *c != '@'; c++, len++)
				put_char(buf, end, *c);
			break;
		}
		case 'p': {
			char *start = buf;
			buf = fmt_number(buf, end, dn->phandle, plain);
			len += (int)(buf - start);
			break;
		}
		case 'P':
			buf = put_string(buf, end, component(dn), &len);
			break;
		case 'F': {
			const char flags[4] = {of_node_check_flag(dn, OF_DYNAMIC) ? 'D' : '-',
					       of_node_check_flag(dn, OF_DETACHED) ? 'd' : '-',
					       of_node_check_flag(dn, OF_POPULATED) ? 'P' : '-',
					       of_node_check_flag(dn, OF_POPULATED_BUS) ? 'B' : '-'};
			for (char c : flags)
				put_char(buf, end, c);
			len += 4;
			break;
		}
		case 'c':
		case 'C': {
			int plen = 0;
			const char *p = (const char *)of_get_property(dn, "compatible", &plen);
			for (bool one = true; p && plen > 0; one = false) {
				// The property is a run of NUL-terminated strings and plen is the bytes left. For
				// "a" and "bc" it starts at 5, drops to 3 after the first and to 0 after the
				// second.
				size_t l = strnlen(p, (size_t)plen);
				if (l >= (size_t)plen)
					break; // not terminated inside the property
				if (*letters == 'c') {
					buf = put_string(buf, end, p, &len);
					break;
				}
				if (!one) {
					put_char(buf, end, ',');
					len++;
				}
				put_char(buf, end, '"');
				buf = put_string(buf, end, p, &len);
				put_char(buf, end, '"');
				len += 2;
				plen -= (int)l + 1;
				p += l + 1;
			}
			break;
		}
		}
	}
	return widen_string(buf, len, end, spec);
}

} // namespace vsprintf_detail
