// The pid sets that limit an array's events to chosen tasks, their listing, the parser of
// the pid text user space writes, and the word reader every word-list file of tracefs uses.
#include <ombri/trace.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kstrtox.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>

namespace {

// One number of a pid list, with its terminating NUL.
constexpr unsigned int pid_word_size = 128;

// The set's bitmap is walked a long at a time, so it is sized in whole longs.
unsigned long *pid_bits_alloc(int limit)
{
	return (unsigned long *)vzalloc(BITS_TO_LONGS((unsigned long)limit) * sizeof(unsigned long));
}

} // namespace

void pid_filter_free(struct pid_filter *filter)
{
	if (!filter)
		return;
	vfree(filter->pids);
	kfree(filter);
}

bool pid_filter_has(struct pid_filter *filter, pid_t pid)
{
	if (pid < 0 || pid >= filter->pid_max)
		return false;
	return test_bit((unsigned long)pid, filter->pids);
}

bool pid_filter_ignores_task(struct pid_filter *filter, struct task_struct *task)
{
	if (!filter)
		return false;
	return !pid_filter_has(filter, task->pid);
}

void pid_filter_fork_exit(struct pid_filter *filter, struct task_struct *parent, struct task_struct *task)
{
	if (!filter)
		return;
	if (parent) {
		if (!pid_filter_has(filter, parent->pid))
			return;
		if (task->pid >= 0 && task->pid < filter->pid_max)
			set_bit((unsigned long)task->pid, filter->pids);
	} else if (task->pid >= 0 && task->pid < filter->pid_max) {
		clear_bit((unsigned long)task->pid, filter->pids);
	}
}

void *pid_filter_seq_next(struct pid_filter *filter, void *cursor, loff_t *pos)
{
	unsigned long pid = (unsigned long)cursor;
	(*pos)++;
	// The cursor is pid + 1, which is where the search for the next one starts.
	pid = find_next_bit(filter->pids, (unsigned long)filter->pid_max, pid);
	if (pid < (unsigned long)filter->pid_max)
		return (void *)(pid + 1);
	return nullptr;
}

void *pid_filter_seq_start(struct pid_filter *filter, loff_t *pos)
{
	unsigned long pid = find_first_bit(filter->pids, (unsigned long)filter->pid_max);
	if (pid >= (unsigned long)filter->pid_max)
		return nullptr;
	void *cursor = (void *)(pid + 1);
	loff_t l = 0;
	for (; cursor && l < *pos;)
		cursor = pid_filter_seq_next(filter, cursor, &l);
	return cursor;
}

int pid_filter_seq_show(struct seq_file *m, void *cursor)
{
	seq_printf(m, "%lu\n", (unsigned long)cursor - 1);
	return 0;
}

int trace_word_parser_init(struct trace_word_parser *parser, unsigned int size)
{
	memset(parser, 0, sizeof(*parser));
	parser->buffer = (char *)kmalloc(size, GFP_KERNEL);
	if (!parser->buffer)
		return 1;
	parser->size = size;
	return 0;
}

void trace_word_parser_free(struct trace_word_parser *parser)
{
	kfree(parser->buffer);
	parser->buffer = nullptr;
}

namespace {

int user_byte(char *ch, const char __user *p) { return copy_from_user(ch, p, 1) ? -EFAULT : 0; }

} // namespace

ssize_t trace_word_parser_read(struct trace_word_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!*ppos) {
		parser->idx = 0;
		parser->cont = false;
	}
	if (!cnt)
		return 0;
	char ch;
	if (user_byte(&ch, ubuf++))
		return -EFAULT;
	ssize_t read = 1;
	cnt--;
	if (!parser->cont) {
		while (cnt && isspace((unsigned char)ch)) {
			if (user_byte(&ch, ubuf++))
				return -EFAULT;
			read++;
			cnt--;
		}
		parser->idx = 0;
		if (isspace((unsigned char)ch) || !ch) {
			*ppos += read;
			return read;
		}
	}
	while (cnt && !isspace((unsigned char)ch) && ch) {
		if (parser->idx >= parser->size - 1)
			return -EINVAL;
		parser->buffer[parser->idx++] = ch;
		if (user_byte(&ch, ubuf++))
			return -EFAULT;
		read++;
		cnt--;
	}
	if (isspace((unsigned char)ch) || !ch) {
		parser->buffer[parser->idx] = '\0';
		parser->cont = false;
	} else {
		// The write ended inside a word: the next write goes on with it.
		if (parser->idx >= parser->size - 1)
			return -EINVAL;
		parser->buffer[parser->idx++] = ch;
		parser->buffer[parser->idx] = '\0';
		parser->cont = true;
	}
	*ppos += read;
	return read;
}

ssize_t pid_filter_write(struct pid_filter *old, struct pid_filter **result, const char __user *ubuf, size_t cnt)
{
	struct trace_word_parser parser;
	if (trace_word_parser_init(&parser, pid_word_size))
		return -ENOMEM;
	struct pid_filter *filter = (struct pid_filter *)kmalloc(sizeof(*filter), GFP_KERNEL);
	if (!filter) {
		trace_word_parser_free(&parser);
		return -ENOMEM;
	}
	// Only truncating the list ever shrinks the limit.
	filter->pid_max = READ_ONCE(pid_max);
	if (old && old->pid_max > filter->pid_max)
		filter->pid_max = old->pid_max;
	filter->pids = pid_bits_alloc(filter->pid_max);
	if (!filter->pids) {
		trace_word_parser_free(&parser);
		kfree(filter);
		return -ENOMEM;
	}
	int nr_pids = 0;
	if (old) {
		unsigned long pid;
		for_each_set_bit(pid, old->pids, (unsigned long)old->pid_max) {
			set_bit(pid, filter->pids);
			nr_pids++;
		}
	}
	ssize_t ret = 0, read = 0;
	while (cnt > 0) {
		loff_t pos = 0;
		ret = trace_word_parser_read(&parser, ubuf, cnt, &pos);
		if (ret < 0 || !parser.idx)
			break;
		read += ret;
		ubuf += ret;
		cnt -= (size_t)ret;
		unsigned long val;
		ret = -EINVAL;
		if (kstrtoul(parser.buffer, 0, &val))
			break;
		if (val >= (unsigned long)filter->pid_max)
			break;
		set_bit(val, filter->pids);
		nr_pids++;
		parser.idx = 0;
		parser.cont = false;
		ret = 0;
	}
	trace_word_parser_free(&parser);
	if (ret < 0) {
		pid_filter_free(filter);
		return ret;
	}
	if (!nr_pids) {
		pid_filter_free(filter);
		*result = nullptr;
		return ret;
	}
	*result = filter;
	return read;
}
