// The kernel log: one ring of variable-length records that every printk ends up in, read by
// the consoles, the log devices and the dumpers, each from a cursor of its own.
#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/ratelimit.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <asm/processor.h>

#include "context_placeholder.h"
#include "internal.h"

// Stores messages as packed records in a byte ring and renders records back into text.
// vprintk_emit takes log_lock, log_format_and_store formats into textbuf and strips the level, and
// log_append_record drops the oldest records until the new one fits. Text without a newline waits
// in cont until its line ends or another message pushes it out. The console and sleeping readers
// are served after the lock is dropped. A cursor pairs a sequence number, which grows with each
// record, with a byte index that returns to 0 at the end of the ring. setup_log_buf can swap in a
// larger ring.
#define pr_fmt_printk "printk: "

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

#define LOG_BUF_LEN_STATIC (1u << 20)
// The largest power of two that a u32 length can hold.
#define LOG_BUF_LEN_MAX (1ul << 31)

namespace {
// Aligned like log_record; record_size rounds to 4, so the records that follow stay aligned too.
alignas(4) char static_log_buf[LOG_BUF_LEN_STATIC];
char *log_buf = static_log_buf;
u32 log_buf_len = LOG_BUF_LEN_STATIC;
// A size asked for and not yet allocated; 0 means nothing is pending.
u32 new_log_buf_len;

// The per-message text buffer and the pending continuation line: used under log_lock only,
// so fragments of different callers never meet.
char textbuf[LOG_LINE_MAX];

// Holds at most one unfinished line; len 0 means none. Caller, level, facility and time are those
// of its first fragment.
struct cont_line {
	char buf[LOG_LINE_MAX];
	size_t len;
	u32 caller;
	u64 ts_nsec;
	u8 level;
	u8 facility;
	u8 flags;
} cont;

constexpr char truncated_msg[] = "<truncated>";
constexpr u32 HDR = sizeof(struct log_record);
} // namespace

DEFINE_RAW_SPINLOCK(log_lock);
// A cursor may be followed only while its seq is at least log_oldest.seq and below log_next.seq.
struct log_cursor log_oldest, log_next, log_cleared, log_console, log_syslog;
bool printk_time = true;
int suppress_printk;
unsigned int printk_delay_msec;
bool printk_percpu_data_ready;

// A task prints in task context even with bottom halves disabled; only serving a hard
// interrupt, an NMI or a soft interrupt makes the CPU the caller, so that two tasks'
// fragments never pass for one caller's.
u32 printk_caller_id(void)
{
	// Task 42 gives 42, an interrupt on CPU 3 gives 0x80000003. Clearing bit 31 of the PID keeps
	// the two forms apart.
	if (!in_irq() && !in_nmi() && !in_serving_softirq())
		return (u32)current->pid & 0x7fffffffu;
	return LOG_CALLER_CPU | smp_processor_id();
}

char *log_buf_addr_get(void) { return log_buf; }
u32 log_buf_len_get(void) { return log_buf_len; }

// idx must belong to a stored record: the bytes at log_next are no valid header yet.
const struct log_record *log_record_at(u32 idx)
{
	const struct log_record *rec = (const struct log_record *)(log_buf + idx);
	// A size of 0 marks the end of the used area: the record is at the start.
	if (!rec->size)
		return (const struct log_record *)log_buf;
	return rec;
}

// At an end marker the current record is the one at offset 0, so its size is also the index of the
// next: a marker at 1000 and a first record of 40 bytes give 40.
u32 log_next_index(u32 idx)
{
	const struct log_record *rec = (const struct log_record *)(log_buf + idx);
	if (!rec->size)
		return ((const struct log_record *)log_buf)->size;
	return idx + rec->size;
}

void log_cursor_advance(struct log_cursor *c)
{
	c->idx = log_next_index(c->idx);
	c->seq++;
}

namespace {

bool log_empty(void) { return log_oldest.seq == log_next.seq; }

// While the used area does not wrap, a record can go behind it or at offset 0, so the larger gap
// counts: length 1000, next 900 and oldest 300 give 300, room for a record of 280. Once it wraps,
// only the gap up to log_oldest is free.
bool log_has_space(u32 size)
{
	u32 free;
	if (log_next.idx > log_oldest.idx || log_empty())
		free = max(log_buf_len - log_next.idx, log_oldest.idx);
	else
		free = log_oldest.idx - log_next.idx;
	// Room must remain for the header that sends readers back to the start.
	return free >= size + HDR;
}

// Drops the oldest records one by one, and returns false only when even an empty log has no room.
// log_cleared is carried along; log_syslog is left behind for its readers to move up.
bool log_make_space(u32 size)
{
	while (!log_empty() && !log_has_space(size))
		log_cursor_advance(&log_oldest);
	if (log_cleared.seq < log_oldest.seq)
		log_cleared = log_oldest;
	return log_has_space(size);
}

// Pads to a multiple of 4: the 20-byte header and 5 text bytes make 25, and (0 - 25) & 3 adds 3.
u32 record_size(u32 text_size, u32 dict_size)
{
	u32 size = HDR + text_size + dict_size;
	return size + ((0u - size) & 3u);
}

} // namespace

// Writes one record at log_next; the caller holds log_lock. A record that cannot fit loses its
// dictionary, has its text cut if needed and gets the marker; if that has no room either, nothing
// is stored and 0 is returned. Otherwise the result is the stored text length, marker included. A
// timestamp of 0 means now.
size_t log_append_record(u32 caller, int facility, int level, unsigned flags, u64 timestamp,
			 const char *dict, u16 dict_size, const char *text, u16 text_size)
{
	u32 size = record_size(text_size, dict_size);
	bool truncating = false;
	// The size field is 16 bits wide: a record that cannot say its own size would corrupt
	// every record after it, so it goes the way of one that does not fit.
	if (size > 0xfffc || !log_make_space(size)) {
		text_size = (u16)min_t(u32, text_size, log_buf_len / 4);
		// 65532 - 20 - 12 leaves 65500 text bytes; the header and the 11 marker bytes make 65531,
		// padded to 65532, the largest size accepted above.
		text_size = (u16)min_t(u32, text_size, 0xfffc - HDR - sizeof(truncated_msg));
		dict_size = 0;
		truncating = true;
		size = record_size(text_size + sizeof(truncated_msg) - 1, 0);
		if (!log_make_space(size))
			return 0;
	}

	// The record and a later end marker must both fit before the end. If not, a zeroed header here
	// sends readers to offset 0; there is room for it because the same test held for the record
	// before.
	if (log_next.idx + size + HDR > log_buf_len) {
		memset(log_buf + log_next.idx, 0, HDR);
		log_next.idx = 0;
	}

	struct log_record *rec = (struct log_record *)(log_buf + log_next.idx);
	char *p = (char *)rec + HDR;
	memcpy(p, text, text_size);
	if (truncating) {
		memcpy(p + text_size, truncated_msg, sizeof(truncated_msg) - 1);
		text_size += sizeof(truncated_msg) - 1;
	}
	memcpy(p + text_size, dict, dict_size);
	// Clears the padding, so no bytes of an overwritten record remain in the new one.
	memset(p + text_size + dict_size, 0, size - HDR - text_size - dict_size);
	rec->timestamp_ns = timestamp ? timestamp : local_clock();
	rec->size = (u16)size;
	rec->text_size = text_size;
	rec->dict_size = dict_size;
	rec->facility = (u8)facility;
	rec->flags = flags & 0x1f;
	rec->level = level & 7;
	rec->caller = caller;

	log_next.idx += size;
	log_next.seq++;
	return text_size;
}

namespace {

void cont_flush(void)
{
	if (!cont.len)
		return;
	log_append_record(cont.caller, cont.facility, cont.level, cont.flags, cont.ts_nsec, nullptr, 0,
			  cont.buf, (u16)cont.len);
	cont.len = 0;
}

// Returns false if the text does not fit behind the pending fragments; those are flushed and the
// caller must store the text itself. With 900 bytes pending, 100 more would make 1000, above 976.
// A newline stores the joined line at once.
bool cont_add(u32 caller, int facility, int level, unsigned flags, const char *text, size_t len)
{
	if (cont.len + len > sizeof(cont.buf)) {
		cont_flush();
		return false;
	}
	if (!cont.len) {
		cont.caller = caller;
		cont.facility = (u8)facility;
		cont.level = (u8)level;
		cont.flags = (u8)flags;
		cont.ts_nsec = local_clock();
	}
	memcpy(cont.buf + cont.len, text, len);
	cont.len += len;
	if (flags & LOG_FLAG_NEWLINE) {
		cont.flags |= LOG_FLAG_NEWLINE;
		cont_flush();
	}
	return true;
}

} // namespace

// Needs log_lock, which guards textbuf and cont. A positive result does not mean that a record was
// added: the text may be waiting in cont.
int log_format_and_store(int facility, int level, const char *dict, size_t dict_len,
			 const char *fmt, va_list args)
{
	char *text = textbuf;
	size_t text_len = (size_t)vscnprintf(text, sizeof(textbuf), fmt, args);
	unsigned flags = 0;

	// The newline is kept as a flag and not as text; the renderers end each line themselves.
	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		flags |= LOG_FLAG_NEWLINE;
	}

	// Level bytes are looked for only in facility 0 text; other writers' bytes stay as they are. A
	// level passed in wins over one in the text, and of several in the text the first wins.
	if (facility == 0) {
		while (text_len >= 2 && text[0] == KERN_SOH_ASCII) {
			char c = text[1];
			if (c >= '0' && c <= '7') {
				if (level == LOGLEVEL_DEFAULT)
					level = c - '0';
			} else if (c == 'c') {
				flags |= LOG_FLAG_CONT;
			} else {
				break;
			}
			text += 2;
			text_len -= 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	// cont has no place for a dictionary, so such a message is stored at once.
	if (dict)
		flags |= LOG_FLAG_NEWLINE;

	u32 caller = printk_caller_id();
	// Only a continuation by the same caller joins the pending line. Anything else flushes that
	// line first, which keeps it ahead of the new message.
	if (cont.len) {
		if ((flags & LOG_FLAG_CONT) && cont.caller == caller) {
			if (cont_add(caller, facility, level, flags, text, text_len))
				return (int)text_len;
		}
		cont_flush();
	}
	// A continuation with no text and no line left to finish would only make an empty record.
	if (!text_len && (flags & LOG_FLAG_CONT))
		return 0;
	if (!(flags & LOG_FLAG_NEWLINE) && cont_add(caller, facility, level, flags, text, text_len))
		return (int)text_len;

	// A plain cast would turn 65541 into 5. With 65535 log_append_record finds the size above
	// 65532 and drops the dictionary.
	if (dict_len > 0xffff)
		dict_len = 0xffff;
	return (int)log_append_record(caller, facility, level, flags, 0, dict, (u16)dict_len, text,
				      (u16)text_len);
}

namespace {

// Spins instead of sleeping, since printk may be called where sleeping is not allowed. Each pass
// lasts 1000000 ns, one millisecond, and the wait comes before the lock is taken and interrupts go
// off.
void printk_delay(void)
{
	for (unsigned int i = READ_ONCE(printk_delay_msec); i; i--) {
		u64 end = local_clock() + 1000000;
		while (local_clock() < end)
			cpu_relax();
	}
}

} // namespace

int vprintk_emit(int facility, int level, const char *dict, size_t dict_len, const char *fmt, va_list args)
{
	if (READ_ONCE(suppress_printk))
		return 0;

	bool in_sched = false;
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}
	printk_delay();

	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	u64 seq = log_next.seq;
	int printed = log_format_and_store(facility, level, dict, dict_len, fmt, args);
	// A fragment left in cont does not change seq, so neither the console nor the readers are
	// bothered; flushing an earlier line does change it.
	bool added = log_next.seq != seq;
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);

	if (added && !in_sched) {
		// The console owner must not be scheduled away while others spin waiting for it.
		preempt_disable();
		if (console_trylock_or_wait())
			console_unlock();
		preempt_enable();
	}
	if (added)
		wake_up_klogd();
	return printed;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

int log_emit(int facility, int level, const char *dict, size_t dict_len, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk_emit(facility, level, dict, dict_len, fmt, args);
	va_end(args);
	return n;
}

// LOGLEVEL_SCHED makes vprintk_emit skip its console attempt; the output is left to
// console_output_defer.
int printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	va_end(args);
	console_output_defer();
	return n;
}

namespace {

// scnprintf returns what it stored, so PREFIX_MAX - len cannot go below zero. Facility 1, level 6,
// 5123456789 ns and CPU 3 give "<14>[    5.123456][    C3] ".
size_t print_prefix(const struct log_record *rec, bool with_priority, bool with_time, char *buf)
{
	size_t len = 0;
	if (with_priority)
		len += (size_t)scnprintf(buf + len, PREFIX_MAX - len, "<%u>",
					 (unsigned)((rec->facility << 3) | rec->level));
	if (with_time) {
		u64 ts = rec->timestamp_ns;
		len += (size_t)scnprintf(buf + len, PREFIX_MAX - len, "[%5lu.%06lu]",
					 (unsigned long)(ts / 1000000000), (unsigned long)(ts % 1000000000 / 1000));
	}
	// Room for the letter, ten digits and the NUL.
	char tag[12];
	scnprintf(tag, sizeof(tag), "%c%u", rec->caller & LOG_CALLER_CPU ? 'C' : 'T',
		  rec->caller & ~LOG_CALLER_CPU);
	len += (size_t)scnprintf(buf + len, PREFIX_MAX - len, "[%6s]", tag);
	if (len < PREFIX_MAX - 1)
		buf[len++] = ' ';
	return len;
}

} // namespace

// Repeats the prefix before each line of the text. With a null buf it only measures. Otherwise it
// stops before the first line that does not fit, so the output ends on a whole line and may be
// shorter than the measured length.
size_t record_format_text(const struct log_record *rec, bool with_priority, bool with_time, char *buf,
			  size_t size)
{
	char prefix[PREFIX_MAX];
	size_t prefix_len = print_prefix(rec, with_priority, with_time, prefix);
	const char *text = log_record_text(rec);
	size_t text_size = rec->text_size;
	size_t len = 0;

	for (;;) {
		const char *nl = (const char *)memchr(text, '\n', text_size);
		size_t line = nl ? (size_t)(nl - text) : text_size;
		if (buf) {
			// A line that would fill the buffer exactly is refused too, so len stays below size
			// and the subtraction cannot wrap.
			if (prefix_len + line + 1 >= size - len)
				break;
			memcpy(buf + len, prefix, prefix_len);
			memcpy(buf + len + prefix_len, text, line);
			buf[len + prefix_len + line] = '\n';
		}
		len += prefix_len + line + 1;
		if (!nl)
			break;
		text += line + 1;
		text_size -= line + 1;
	}
	return len;
}

namespace {

// A bounded writer: once len reaches size, further output is dropped. Control bytes, bytes from
// 127 up and backslashes are escaped, so a newline in the text becomes \x0a and cannot pass for
// the end of a line. An escape that does not fit marks the buffer full, so nothing can follow the
// gap.
struct ext_out {
	char *buf;
	size_t size;
	size_t len;
	void put(char c)
	{
		if (len < size)
			buf[len++] = c;
	}
	void escaped(const char *s, size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			unsigned char c = (unsigned char)s[i];
			if (c < ' ' || c >= 127 || c == '\\') {
				char hex[5];
				scnprintf(hex, sizeof(hex), "\\x%02x", c);
				// All four or nothing: half an escape would change the byte it stands for.
				if (len + 4 <= size)
					for (int k = 0; k < 4; k++)
						put(hex[k]);
				else
					len = size;
			} else {
				put((char)c);
			}
		}
	}
};

} // namespace

// The header holds priority, sequence number, microseconds, continuation mark and caller, as in
// "14,1234,5123456,-,caller=T42;". NULs separate the dictionary entries, and each entry goes on a
// line that starts with a space: A=1, NUL, B=2 gives " A=1" and " B=2".
size_t record_format_ext(const struct log_record *rec, u64 seq, char *buf, size_t size)
{
	ext_out o{buf, size, 0};
	o.len = (size_t)scnprintf(buf, size, "%u,%llu,%llu,%c,caller=%c%u;",
				  (unsigned)((rec->facility << 3) | rec->level), (unsigned long long)seq,
				  (unsigned long long)(rec->timestamp_ns / 1000),
				  rec->flags & LOG_FLAG_CONT ? 'c' : '-',
				  rec->caller & LOG_CALLER_CPU ? 'C' : 'T', rec->caller & ~LOG_CALLER_CPU);
	o.escaped(log_record_text(rec), rec->text_size);
	o.put('\n');
	if (rec->dict_size) {
		const char *dict = log_record_text(rec) + rec->text_size;
		bool line = false;
		for (size_t i = 0; i < rec->dict_size; i++) {
			if (!line) {
				o.put(' ');
				line = true;
			}
			if (!dict[i]) {
				o.put('\n');
				line = false;
				continue;
			}
			o.escaped(dict + i, 1);
		}
		o.put('\n');
	}
	return o.len;
}

namespace {

// Only notes the size; setup_log_buf allocates it. The size is rounded up to a power of two,
// 3000000 to 4194304, and ignored unless it exceeds the present length.
int log_buf_len_update(u64 size)
{
	if (size > LOG_BUF_LEN_MAX) {
		size = LOG_BUF_LEN_MAX;
		printk(KERN_ERR pr_fmt_printk "log_buf over 2G is not supported.\n");
	}
	if (size) {
		u64 p = 1;
		while (p < size)
			p <<= 1;
		// 2 GiB itself does not fit the 32-bit length; it is the one size kept below.
		size = p >= (1ull << 32) ? LOG_BUF_LEN_MAX : p;
	}
	if (size > log_buf_len)
		new_log_buf_len = (u32)min_t(u64, size, LOG_BUF_LEN_MAX);
	return 0;
}

int log_buf_len_setup(char *str)
{
	// "log_buf_len=" with nothing after it asks for no size at all.
	if (!str || !*str)
		return -EINVAL;
	return log_buf_len_update(memparse(str, &str));
}
early_param("log_buf_len", log_buf_len_setup);

// With 256 CPUs extra is 255 * 4096 = 1044480, above the limit of 524288; together with the static
// size that is 2093056, rounded up to 2097152. Up to 129 CPUs nothing is added.
void log_buf_add_cpu(void)
{
	unsigned int cpus = NR_CPUS;
	if (cpus == 1)
		return;
	u32 extra = (cpus - 1) * 4096;
	// The static buffer covers the contributions of a small machine.
	if (extra <= LOG_BUF_LEN_STATIC / 2)
		return;
	printk(KERN_INFO pr_fmt_printk "log_buf_len individual max cpu contribution: %d bytes\n", 4096);
	printk(KERN_INFO pr_fmt_printk "log_buf_len total cpu_extra contributions: %d bytes\n", (int)extra);
	printk(KERN_INFO pr_fmt_printk "log_buf_len min size: %d bytes\n", (int)LOG_BUF_LEN_STATIC);
	log_buf_len_update(LOG_BUF_LEN_STATIC + (u64)extra);
}

} // namespace

// The early call acts only on a size already asked for; the later one falls back to the CPU
// contributions. Once the buffer is replaced, further calls leave it alone. A failed allocation
// keeps new_log_buf_len, so a later call tries again.
void setup_log_buf(int early)
{
	if (!early) {
		printk_percpu_data_ready = true;
		printk_safe_init();
	}
	if (log_buf != static_log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	char *new_buf = (char *)memblock_alloc(new_log_buf_len, 4);
	if (!new_buf) {
		printk(KERN_ERR pr_fmt_printk "log_buf_len: %lu bytes not available\n", (unsigned long)new_log_buf_len);
		return;
	}
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	log_buf_len = new_log_buf_len;
	log_buf = new_buf;
	new_log_buf_len = 0;
	u32 free = LOG_BUF_LEN_STATIC - log_next.idx;
	// The same offsets are kept, so the cursors and an end marker stay valid in the new buffer.
	// Pointer, length and contents must change within one hold of log_lock, or a reader would
	// follow an index into an unfilled buffer.
	memcpy(log_buf, static_log_buf, LOG_BUF_LEN_STATIC);
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);

	printk(KERN_INFO pr_fmt_printk "log_buf_len: %u bytes\n", log_buf_len);
	printk(KERN_INFO pr_fmt_printk "early log buf free: %u(%u%%)\n", free,
	       (unsigned)((u64)free * 100 / LOG_BUF_LEN_STATIC));
}

#ifdef OMBRI_HOST
// The buffer bytes are not cleared: equal sequence numbers already make the log empty.
void log_reset_for_test(char *buf, u32 len)
{
	log_buf = buf ? buf : static_log_buf;
	log_buf_len = buf ? len : LOG_BUF_LEN_STATIC;
	new_log_buf_len = 0;
	log_oldest = log_next = log_cleared = log_console = log_syslog = {};
	cont.len = 0;
	suppress_printk = 0;
	console_printk[0] = CONSOLE_LOGLEVEL_DEFAULT;
	console_printk[1] = MESSAGE_LOGLEVEL_DEFAULT;
	console_printk[2] = CONSOLE_LOGLEVEL_MIN;
	console_printk[3] = CONSOLE_LOGLEVEL_DEFAULT;
	printk_time = true;
	console_boot_options_reset();
}
#endif

// Five seconds and ten messages, as kernel.printk_ratelimit and _burst show them.
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// One limit is shared by all callers; nonzero means the message may be printed.
int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}
