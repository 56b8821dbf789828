// The sysctl value handlers: the text grammar shared by every integer file under /proc/sys,
// the vectors of ints, unsigned ints and unsigned longs with their bounds and unit conversions,
// strings, large bitmaps and static keys, and the kernel's own specialised handlers.
//
// Every handler works on kernel memory (sysctl_call_handler does the user copies), and none
// relies on the text being NUL-terminated: the parsers are bounded by the length they are given.
#include <ombri/sysctl.h>
#include <ombri/bitmap.h>
#include <ombri/capability.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/jump_label.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/mm.h>
#include <ombri/mutex.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched_coredump.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

const int sysctl_vals[] = {0, 1, INT_MAX};

int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

namespace {

// A value is at most this many characters; one that fills them all is refused, which keeps
// a 64-bit number and its sign well inside.
constexpr size_t NUMBER_CHARS = 21;
// What may follow a number in an integer vector.
constexpr char space_seps[] = {' ', '\t', '\n'};

struct text_cursor {
	char *p;
	size_t left;
};

void skip_spaces(text_cursor *c)
{
	while (c->left && isspace(*c->p)) {
		c->p++;
		c->left--;
	}
}

// One value at the cursor. `after`, when given, lists the characters that may follow the number
// while input remains; `tr` receives that character (0 at the end of the input).
int parse_long(text_cursor *c, unsigned long *val, bool *neg, const char *after, size_t nafter, char *tr)
{
	if (!c->left)
		return -EINVAL;
	char tmp[NUMBER_CHARS + 1];
	size_t len = min(c->left, NUMBER_CHARS);
	memcpy(tmp, c->p, len);
	tmp[len] = '\0';
	const char *s = tmp;
	*neg = false;
	if (*s == '-' && c->left > 1) {
		*neg = true;
		s++;
	}
	if (!isdigit(*s))
		return -EINVAL;
	unsigned int base = 0;
	s = kstrtox_fixup_radix(s, &base);
	unsigned long long v;
	unsigned int rv = kstrtox_parse_digits(s, base, &v);
	if (rv & KSTRTOX_OVERFLOW)
		return -EINVAL;
	s += rv;
	size_t used = (size_t)(s - tmp);
	if (used == NUMBER_CHARS)
		return -EINVAL;
	if (used < c->left && after && !memchr(after, *s, nafter))
		return -EINVAL;
	if (tr)
		*tr = used < c->left ? *s : '\0';
	*val = (unsigned long)v;
	c->p += used;
	c->left -= used;
	return 0;
}

void put_char(text_cursor *c, char ch)
{
	if (c->left) {
		*c->p++ = ch;
		c->left--;
	}
}

// Output stops silently at the end of the reader's buffer.
void put_long(text_cursor *c, unsigned long val, bool neg)
{
	char tmp[NUMBER_CHARS + 2];
	size_t len = (size_t)scnprintf(tmp, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	len = min(len, c->left);
	memcpy(c->p, tmp, len);
	c->p += len;
	c->left -= len;
}

void warn_sysctl_write(struct ctl_table *table)
{
	static bool warned;
	if (__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		return;
	pr_warn("%s wrote to %s when file position was not 0!\n"
		"This will not be supported in the future. To silence this\n"
		"warning, set kernel.sysctl_writes_strict = -1\n",
		current->comm, table->procname);
}

// A write at a non-zero position: true when strict mode ignores it.
bool write_at_offset_ignored(struct ctl_table *table, loff_t pos)
{
	if (!pos)
		return false;
	if (sysctl_writes_strict == SYSCTL_WRITES_STRICT)
		return true;
	if (sysctl_writes_strict == SYSCTL_WRITES_WARN)
		warn_sysctl_write(table);
	return false;
}

// Writes read at most one page less one byte of the given text.
size_t write_window(size_t len)
{
	return min(len, (size_t)PAGE_SIZE - 1);
}

// The start of every vector write: false when strict mode ignores a write at a non-zero
// position, which then counts as consumed.
bool begin_write(struct ctl_table *table, text_cursor *c, size_t *lenp, loff_t *ppos)
{
	if (write_at_offset_ignored(table, *ppos)) {
		*ppos += (loff_t)*lenp;
		return false;
	}
	c->left = write_window(c->left);
	return true;
}

// The end of a vector read or write: a newline after the values read, trailing blanks eaten
// after the values written, and the count and position moved by what was used.
int finish_vector(text_cursor *c, int write, bool first, int err, size_t *lenp, loff_t *ppos)
{
	if (!write && !first && !err)
		put_char(c, '\n');
	if (write && !err)
		skip_spaces(c);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= c->left;
	*ppos += (loff_t)*lenp;
	return err;
}

// Converts between a parsed sign and magnitude and one int element; non-zero refuses.
using int_conv = int (*)(bool *neg, unsigned long *lval, int *valp, int write, void *data);

// The magnitude of an element, its sign in *neg.
unsigned long split_sign(int v, bool *neg)
{
	*neg = v < 0;
	return v < 0 ? -(unsigned long)(long)v : (unsigned long)v;
}

int conv_int(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
	if (write) {
		if (*neg) {
			if (*lval > (unsigned long)INT_MAX + 1)
				return -EINVAL;
			*valp = (int)-(long)*lval;
		} else {
			if (*lval > (unsigned long)INT_MAX)
				return -EINVAL;
			*valp = (int)*lval;
		}
		return 0;
	}
	*lval = split_sign(*valp, neg);
	return 0;
}

struct int_bounds {
	const int *min, *max;
};

int conv_int_minmax(bool *neg, unsigned long *lval, int *valp, int write, void *data)
{
	if (!write)
		return conv_int(neg, lval, valp, 0, nullptr);
	const int_bounds *b = (const int_bounds *)data;
	int tmp;
	if (conv_int(neg, lval, &tmp, 1, nullptr))
		return -EINVAL;
	if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
		return -EINVAL;
	*valp = tmp;
	return 0;
}

// Jiffies shown as seconds, rounding down on the way out.
int conv_jiffies(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
	if (write) {
		if (*lval > (unsigned long)(INT_MAX / HZ))
			return 1;
		long j = (long)*lval * HZ;
		*valp = (int)(*neg ? -j : j);
		return 0;
	}
	unsigned long mag = split_sign(*valp, neg);
	*lval = mag / HZ;
	return 0;
}

int conv_userhz_jiffies(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
	if (write) {
		if (USER_HZ < HZ && *lval > (unsigned long)(LONG_MAX / HZ) * USER_HZ)
			return 1;
		unsigned long j = clock_t_to_jiffies(*lval);
		*valp = (int)(*neg ? -(long)j : (long)j);
		return 0;
	}
	unsigned long mag = split_sign(*valp, neg);
	*lval = (unsigned long)jiffies_to_clock_t(mag);
	return 0;
}

int conv_ms_jiffies(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
	if (write) {
		if (*lval > UINT_MAX)
			return 1;
		unsigned long j = msecs_to_jiffies((unsigned int)*lval);
		if (j > (unsigned long)INT_MAX)
			return 1;
		*valp = (int)(*neg ? -(long)j : (long)j);
		return 0;
	}
	unsigned long mag = split_sign(*valp, neg);
	*lval = jiffies_to_msecs(mag);
	return 0;
}

int do_intvec(void *tbl_data, struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
	      int_conv conv, void *data)
{
	if (!tbl_data || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (!conv)
		conv = conv_int;
	int *val = (int *)tbl_data;
	size_t vleft = (size_t)table->maxlen / sizeof(int);
	text_cursor c = {(char *)buffer, *lenp};
	if (write && !begin_write(table, &c, lenp, ppos))
		return 0;
	int err = 0;
	bool first = true;
	for (; c.left && vleft; vleft--, val++, first = false) {
		unsigned long lval;
		bool neg;
		if (write) {
			skip_spaces(&c);
			if (!c.left)
				break;
			err = parse_long(&c, &lval, &neg, space_seps, sizeof(space_seps), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, val, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, val, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				put_char(&c, '\t');
			put_long(&c, lval, neg);
		}
	}
	return finish_vector(&c, write, first, err, lenp, ppos);
}

// The unsigned handlers take exactly one variable.
using uint_conv = int (*)(unsigned long *lval, unsigned int *valp, int write, void *data);

int conv_uint(unsigned long *lval, unsigned int *valp, int write, void *)
{
	if (write) {
		if (*lval > UINT_MAX)
			return -EINVAL;
		*valp = (unsigned int)*lval;
	} else {
		*lval = *valp;
	}
	return 0;
}

struct uint_bounds {
	const unsigned int *min, *max;
};

int conv_uint_minmax(unsigned long *lval, unsigned int *valp, int write, void *data)
{
	if (!write)
		return conv_uint(lval, valp, 0, nullptr);
	const uint_bounds *b = (const uint_bounds *)data;
	unsigned int tmp;
	if (conv_uint(lval, &tmp, 1, nullptr))
		return -EINVAL;
	if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
		return -ERANGE;
	*valp = tmp;
	return 0;
}

int do_uint_single(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos, uint_conv conv,
		   void *data)
{
	unsigned int *val = (unsigned int *)table->data;
	if (!val || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (table->maxlen != sizeof(unsigned int)) {
		*lenp = 0;
		return -EINVAL;
	}
	text_cursor c = {(char *)buffer, *lenp};
	if (write) {
		if (!begin_write(table, &c, lenp, ppos))
			return 0;
		skip_spaces(&c);
		if (!c.left)
			return -EINVAL;
		unsigned long lval;
		bool neg;
		if (parse_long(&c, &lval, &neg, space_seps, sizeof(space_seps), nullptr) || neg)
			return -EINVAL;
		// A bound violation answers -ERANGE inside; the file answers -EINVAL for every refusal.
		if (conv(&lval, val, 1, data))
			return -EINVAL;
		return 0;
	}
	unsigned long lval;
	if (conv(&lval, val, 0, data))
		return -EINVAL;
	put_long(&c, lval, false);
	put_char(&c, '\n');
	*lenp -= c.left;
	*ppos += (loff_t)*lenp;
	return 0;
}

int do_ulongvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos, unsigned long mul,
		unsigned long div)
{
	unsigned long *val = (unsigned long *)table->data;
	if (!val || table->maxlen <= 0 || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	const unsigned long *min = (const unsigned long *)table->extra1;
	const unsigned long *max = (const unsigned long *)table->extra2;
	size_t vleft = (size_t)table->maxlen / sizeof(unsigned long);
	text_cursor c = {(char *)buffer, *lenp};
	if (write && !begin_write(table, &c, lenp, ppos))
		return 0;
	int err = 0;
	bool first = true;
	for (; c.left && vleft; vleft--, val++, first = false) {
		if (write) {
			skip_spaces(&c);
			if (!c.left)
				break;
			unsigned long v;
			bool neg;
			err = parse_long(&c, &v, &neg, space_seps, sizeof(space_seps), nullptr);
			if (err)
				break;
			// A negative value leaves its element alone and moves on to the next one.
			if (neg)
				continue;
			v = mul * v / div;
			if ((min && v < *min) || (max && v > *max)) {
				err = -EINVAL;
				break;
			}
			*val = v;
		} else {
			if (!first)
				put_char(&c, '\t');
			put_long(&c, div * *val / mul, false);
		}
	}
	return finish_vector(&c, write, first, err, lenp, ppos);
}

} // namespace

int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char *data = (char *)table->data;
	size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;
	if (write && *ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN)
		warn_sysctl_write(table);
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		size_t len = 0;
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			len = min(strnlen(data, maxlen), maxlen - 1);
			// Past the end of the current string there is nothing to continue.
			if (*ppos > (loff_t)len)
				return 0;
			len = (size_t)*ppos;
		}
		const char *p = (const char *)buffer;
		for (size_t i = 0; i < *lenp && len < maxlen - 1; i++) {
			char ch = p[i];
			if (!ch || ch == '\n')
				break;
			data[len++] = ch;
		}
		data[len] = '\0';
		*ppos += (loff_t)*lenp;
		return 0;
	}
	size_t len = strnlen(data, maxlen);
	if (*ppos > (loff_t)len) {
		*lenp = 0;
		return 0;
	}
	size_t from = (size_t)*ppos;
	len = min(len - from, *lenp);
	memcpy(buffer, data + from, len);
	if (len < *lenp)
		((char *)buffer)[len++] = '\n';
	*lenp = len;
	*ppos += (loff_t)len;
	return 0;
}

int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table->data, table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int_bounds b = {(const int *)table->extra1, (const int *)table->extra2};
	return do_intvec(table->data, table, write, buffer, lenp, ppos, conv_int_minmax, &b);
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table->data, table, write, buffer, lenp, ppos, conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table->data, table, write, buffer, lenp, ppos, conv_userhz_jiffies, nullptr);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table->data, table, write, buffer, lenp, ppos, conv_ms_jiffies, nullptr);
}

int proc_douintvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_uint_single(table, write, buffer, lenp, ppos, conv_uint, nullptr);
}

int proc_douintvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	uint_bounds b = {(const unsigned int *)table->extra1, (const unsigned int *)table->extra2};
	return do_uint_single(table, write, buffer, lenp, ppos, conv_uint_minmax, &b);
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_ulongvec(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	return do_ulongvec(table, write, buffer, lenp, ppos, HZ, 1000);
}

namespace {

// A capacity margin is written as a percentage of the CPU's capacity (1 to 100) and kept as
// 1024 * 100 / percentage.
constexpr unsigned long CAPACITY_SCALE = 102400;

int conv_capacity(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
	if (write) {
		if (*neg || *lval < 1 || *lval > 100)
			return -EINVAL;
		*valp = (int)(CAPACITY_SCALE / *lval);
		return 0;
	}
	*neg = false;
	// A margin that was never set reads 0 rather than dividing by it.
	*lval = *valp > 0 ? CAPACITY_SCALE / (unsigned long)*valp : 0;
	return 0;
}

int conv_ravg_window(bool *neg, unsigned long *lval, int *valp, int write, void *)
{
	if (!write)
		return conv_int(neg, lval, valp, 0, nullptr);
	if (*neg)
		return -EINVAL;
	switch (*lval) {
	case 2: case 3: case 4: case 5: case 8:
		*valp = (int)*lval;
		return 0;
	default:
		return -EINVAL;
	}
}

bool bitmap_number_ok(unsigned long v, bool neg, unsigned long nbits)
{
	return !neg && v < nbits;
}

int large_bitmap_read(const unsigned long *bitmap, unsigned long nbits, void *buffer, size_t *lenp, loff_t *ppos)
{
	text_cursor c = {(char *)buffer, *lenp};
	bool first = true;
	for (unsigned long a = find_next_bit(bitmap, nbits, 0); a < nbits;) {
		unsigned long b = find_next_zero_bit(bitmap, nbits, a + 1) - 1;
		if (!first)
			put_char(&c, ',');
		put_long(&c, a, false);
		if (b != a) {
			put_char(&c, '-');
			put_long(&c, b, false);
		}
		first = false;
		a = find_next_bit(bitmap, nbits, b + 1);
	}
	put_char(&c, '\n');
	*lenp -= c.left;
	*ppos += (loff_t)*lenp;
	return 0;
}

} // namespace

int proc_douintvec_capacity(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table->data, table, write, buffer, lenp, ppos, conv_capacity, nullptr);
}

int proc_douintvec_ravg_window(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_intvec(table->data, table, write, buffer, lenp, ppos, conv_ravg_window, nullptr);
}

int proc_do_large_bitmap(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long nbits = table->maxlen > 0 ? (unsigned long)table->maxlen : 0;
	unsigned long *bitmap = table->data ? *(unsigned long **)table->data : nullptr;
	if (!bitmap || !nbits || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (!write)
		return large_bitmap_read(bitmap, nbits, buffer, lenp, ppos);

	// A text longer than one call takes is cut: a number that reaches the cut may be
	// incomplete, so it is left with the tail for the next call.
	bool cut = *lenp > (size_t)PAGE_SIZE - 1;
	text_cursor c = {(char *)buffer, write_window(*lenp)};
	unsigned long *tmp = bitmap_zalloc((unsigned int)nbits, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	static constexpr char after_first[] = {'-', ',', '\n'};
	static constexpr char after_second[] = {',', '\n', '\0'};
	int err = 0;
	if (c.left && *c.p == '\n') {
		c.p++;
		c.left--;
	}
	while (c.left) {
		text_cursor item = c;
		unsigned long a, b;
		bool neg;
		char tr;
		err = parse_long(&c, &a, &neg, after_first, sizeof(after_first), &tr);
		if (cut && c.left <= 1) {
			c = item;
			err = 0;
			break;
		}
		if (err)
			break;
		if (!bitmap_number_ok(a, neg, nbits)) {
			err = -EINVAL;
			break;
		}
		b = a;
		if (c.left) {
			c.p++;
			c.left--;
		}
		if (tr == '-') {
			err = parse_long(&c, &b, &neg, after_second, sizeof(after_second), &tr);
			if (cut && !c.left) {
				c = item;
				err = 0;
				break;
			}
			if (err)
				break;
			if (!bitmap_number_ok(b, neg, nbits) || a > b) {
				err = -EINVAL;
				break;
			}
			if (c.left) {
				c.p++;
				c.left--;
			}
		}
		bitmap_set(tmp, (unsigned int)a, (unsigned int)(b - a + 1));
		if (c.left && *c.p == '\n') {
			c.p++;
			c.left--;
		}
	}
	if (!err) {
		if (*ppos)
			bitmap_or(bitmap, bitmap, tmp, (unsigned int)nbits);
		else
			bitmap_copy(bitmap, tmp, (unsigned int)nbits);
		*lenp = (size_t)(c.p - (char *)buffer);
		*ppos += (loff_t)*lenp;
	}
	bitmap_free(tmp);
	return err;
}

namespace {
DEFINE_MUTEX(static_key_mutex);
} // namespace

int proc_do_static_key(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct static_key *key = (struct static_key *)table->data;
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&static_key_mutex);
	int val = static_key_count(key) > 0;
	struct ctl_table tmp = {};
	tmp.data = &val;
	tmp.maxlen = sizeof(val);
	tmp.mode = table->mode;
	tmp.extra1 = SYSCTL_ZERO;
	tmp.extra2 = SYSCTL_ONE;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (val)
			static_key_enable(key);
		else
			static_key_disable(key);
	}
	mutex_unlock(&static_key_mutex);
	return ret;
}

// kernel.tainted: bits can only be added, each through add_taint.
int sysctl_taint_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long taint = get_taint();
	struct ctl_table t = *table;
	t.data = &taint;
	t.maxlen = sizeof(taint);
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0 || !write)
		return err;
	for (unsigned int bit = 0; taint >> bit && bit < BITS_PER_LONG; bit++)
		if ((taint >> bit) & 1)
			add_taint(bit, LOCKDEP_STILL_OK);
	return err;
}

// kernel.dmesg_restrict and kernel.kptr_restrict: only an administrator may loosen them.
int sysctl_sysadmin_minmax_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

void unpriv_ebpf_notify(int) {}

// kernel.unprivileged_bpf_disabled: 1 is a one-way door.
int sysctl_bpf_unpriv_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *var = (int *)table->data;
	int unpriv = *var;
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct ctl_table tmp = *table;
	tmp.data = &unpriv;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (*var == 1 && unpriv != 1)
			ret = -EPERM;
		else
			*var = unpriv;
	}
	unpriv_ebpf_notify(*var);
	return ret;
}

char core_pattern[CORENAME_MAX_SIZE] = "core";

namespace {

// A set-id program's core may only go to a pipe or a fully qualified path when dumps of such
// programs are made readable to root only (suid_dumpable 2).
void validate_coredump_safety(void)
{
	if (suid_dumpable == SUID_DUMP_ROOT && core_pattern[0] != '/' && core_pattern[0] != '|')
		pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
			"Pipe handler or fully qualified core dump path required.\n"
			"Set kernel.core_pattern before fs.suid_dumpable.\n");
}

} // namespace

int sysctl_core_pattern_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err = proc_dostring(table, write, buffer, lenp, ppos);
	if (!err && write)
		validate_coredump_safety();
	return err;
}

int sysctl_suid_dumpable_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!err && write)
		validate_coredump_safety();
	return err;
}
