// PLACEHOLDER: see include/ombri/sysctl.h. The integer handlers over a kernel buffer: a
// write parses whitespace-separated decimal integers into the table's array and refuses the
// whole write when any value is malformed or outside [extra1, extra2]; a read prints the
// values separated by tabs and ending in a newline.
#include <ombri/sysctl.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/kernel.h>

namespace {

int do_intvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos, bool minmax)
{
	int *vals = (int *)table->data;
	size_t nvals = table->maxlen > 0 ? (size_t)table->maxlen / sizeof(int) : 0;
	if (!vals || !nvals || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	const int *lo = minmax ? (const int *)table->extra1 : nullptr;
	const int *hi = minmax ? (const int *)table->extra2 : nullptr;

	if (write) {
		char text[256];
		size_t len = min(*lenp, sizeof(text) - 1);
		memcpy(text, buffer, len);
		text[len] = '\0';
		int parsed[16];
		size_t n = 0;
		char *p = text;
		for (;;) {
			while (isspace(*p))
				p++;
			if (!*p || n == nvals || n == ARRAY_SIZE(parsed))
				break;
			char *end = p;
			while (*end && !isspace(*end))
				end++;
			char saved = *end;
			*end = '\0';
			int v;
			if (kstrtoint(p, 10, &v))
				return -EINVAL;
			if ((lo && v < *lo) || (hi && v > *hi))
				return -EINVAL;
			parsed[n++] = v;
			*end = saved;
			p = end;
		}
		if (!n)
			return -EINVAL;
		memcpy(vals, parsed, n * sizeof(int));
		*ppos += (loff_t)*lenp;
		return 0;
	}

	char *out = (char *)buffer;
	size_t used = 0;
	for (size_t i = 0; i < nvals && used < *lenp; i++)
		used += (size_t)scnprintf(out + used, *lenp - used, i ? "\t%d" : "%d", vals[i]);
	if (used < *lenp)
		out[used++] = '\n';
	*lenp = used;
	*ppos += (loff_t)used;
	return 0;
}

} // namespace

int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table, write, buffer, lenp, ppos, false);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table, write, buffer, lenp, ppos, true);
}

// One unsigned long, bounded by the unsigned longs extra1 and extra2 when they are given; a
// read shows every value of the table's vector, separated by tabs.
int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long *val = (unsigned long *)table->data;
	if (!val || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		char text[32];
		size_t len = min(*lenp, sizeof(text) - 1);
		memcpy(text, buffer, len);
		text[len] = '\0';
		char *p = text;
		while (isspace(*p))
			p++;
		char *end = p;
		while (*end && !isspace(*end))
			end++;
		*end = '\0';
		unsigned long v;
		if (kstrtoul(p, 10, &v))
			return -EINVAL;
		const unsigned long *lo = (const unsigned long *)table->extra1, *hi = (const unsigned long *)table->extra2;
		if ((lo && v < *lo) || (hi && v > *hi))
			return -EINVAL;
		*val = v;
		*ppos += (loff_t)*lenp;
		return 0;
	}
	size_t nvals = table->maxlen > 0 ? (size_t)table->maxlen / sizeof(unsigned long) : 1;
	size_t used = 0;
	for (size_t i = 0; i < nvals && used < *lenp; i++)
		used += (size_t)scnprintf((char *)buffer + used, *lenp - used, i ? "\t%lu" : "%lu", val[i]);
	if (used < *lenp)
		((char *)buffer)[used++] = '\n';
	*lenp = used;
	*ppos += (loff_t)used;
	return 0;
}
