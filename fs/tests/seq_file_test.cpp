// Sequential files on the host, read through the VFS (kernel_read, vfs_llseek) from real
// open files: buffer growth for a record that does not fit, resumption inside buffered text,
// the end of a chunk at the last whole record, skipped records, seeks, the single-record
// form; and the output helpers' text and overflow rules on a small buffer.
#include "file_fixture.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <ombri/err.h>
#include <ombri/hexdump.h>
#include <ombri/path.h>
#include <ombri/percpu.h>
#include <ombri/seq_file.h>

using namespace vfs_test;
using namespace file_test;

namespace {

// A producer over a list of records, counting its show calls.
struct producer {
	std::vector<std::string> records;
	std::set<size_t> skip;
	int shows = 0;
	int start_error = 0;
};

void *rec_at(struct seq_file *m, loff_t pos)
{
	auto *p = static_cast<producer *>(m->private_);
	return (size_t)pos < p->records.size() ? &p->records[(size_t)pos] : nullptr;
}
void *rec_start(struct seq_file *m, loff_t *pos)
{
	auto *p = static_cast<producer *>(m->private_);
	if (p->start_error)
		return ERR_PTR(p->start_error);
	return rec_at(m, *pos);
}
void *rec_next(struct seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return rec_at(m, *pos);
}
void rec_stop(struct seq_file *, void *) {}
int rec_show(struct seq_file *m, void *v)
{
	auto *p = static_cast<producer *>(m->private_);
	auto *s = static_cast<std::string *>(v);
	p->shows++;
	seq_write(m, s->data(), s->size());
	return p->skip.count((size_t)(s - p->records.data())) ? SEQ_SKIP : 0;
}
const struct seq_operations rec_ops = { .start = rec_start, .stop = rec_stop, .next = rec_next, .show = rec_show };

const struct file_operations seq_fops = { .llseek = seq_lseek, .read = seq_read, .release = seq_release };

// An open sequential file over the producer, read and positioned through the VFS.
struct seq_open_file {
	struct file *f;
	loff_t pos = 0;

	seq_open_file(pseudo_files &pf, producer *p)
	{
		f = pf.open(&seq_fops, O_RDONLY);
		f->f_mode |= FMODE_LSEEK; // as an open through a path gives a file with llseek
		EXPECT_EQ(seq_open(f, &rec_ops), 0);
		m()->private_ = p;
	}
	~seq_open_file() { fput(f); }
	struct seq_file *m() { return static_cast<struct seq_file *>(f->private_data); }
	std::string read(size_t n)
	{
		std::string buf(n, '\0');
		ssize_t got = kernel_read(f, buf.data(), n, &pos);
		EXPECT_GE(got, 0);
		buf.resize(got < 0 ? 0 : (size_t)got);
		return buf;
	}
	std::string read_all(size_t chunk)
	{
		std::string all;
		for (std::string s; !(s = read(chunk)).empty();)
			all += s;
		return all;
	}
};

// A record that does not fit the buffer is formatted again into one twice the size; one
// byte less than the first page still fits it (the buffer keeps room for the check).
TEST(SeqFile, RecordLargerThanTheBufferComesBackWhole)
{
	struct size_case {
		size_t record;
		int shows;
		size_t buffer;
	};
	run_in_task([] {
		pseudo_files pf;
		for (const size_case &c : { size_case{ 4095, 1, 4096 }, size_case{ 4096, 2, 8192 },
					    size_case{ 5000, 2, 8192 }, size_case{ 8192, 3, 16384 } }) {
			producer p;
			p.records = { std::string(c.record, 'r') };
			seq_open_file sf(pf, &p);
			EXPECT_EQ(sf.read(20000), p.records[0]) << c.record;
			EXPECT_EQ(p.shows, c.shows) << c.record;
			EXPECT_EQ(sf.m()->size, c.buffer) << c.record;
			EXPECT_EQ(sf.read(20000), "") << c.record;
			// The buffer starts on a page boundary: show functions rely on it.
			EXPECT_EQ((unsigned long)sf.m()->buf % 4096, 0u) << c.record;
		}
	});
}

// What the reader did not take stays buffered: later reads hand it out without new shows.
TEST(SeqFile, ShortReadsTakeTheBufferedRest)
{
	run_in_task([] {
		pseudo_files pf;
		producer p;
		p.records = { std::string(5000, 'x') };
		{
			seq_open_file sf(pf, &p);
			EXPECT_EQ(sf.read(3000), std::string(3000, 'x'));
			EXPECT_EQ(sf.read(3000), std::string(2000, 'x'));
			EXPECT_EQ(p.shows, 2);
		}

		producer q;
		q.records = { "ab", "cd" };
		seq_open_file sf(pf, &q);
		std::vector<std::string> chunks;
		for (int i = 0; i < 5; i++)
			chunks.push_back(sf.read(1));
		EXPECT_EQ(chunks, (std::vector<std::string>{ "a", "b", "c", "d", "" }));
		EXPECT_EQ(q.shows, 2);
	});
}

// A record that overflows after earlier ones ends the chunk at the earlier records; a
// skipped record leaves nothing.
TEST(SeqFile, ChunksEndAtTheLastWholeRecord)
{
	run_in_task([] {
		pseudo_files pf;
		producer p;
		p.records = { std::string(3000, 'x'), std::string(3000, 'y'), "z" };
		seq_open_file sf(pf, &p);
		EXPECT_EQ(sf.read(10000), std::string(3000, 'x'));
		EXPECT_EQ(sf.read(10000), std::string(3000, 'y') + "z");
		EXPECT_EQ(sf.m()->size, 4096u) << "no record was too large for the buffer";

		producer s;
		s.records = { "a", "b", "c", "d" };
		s.skip = { 1, 3 };
		seq_open_file sk(pf, &s);
		EXPECT_EQ(sk.read_all(100), "ac");

		// A skipped first record is dropped before any output is kept.
		producer first;
		first.records = { "a", "b" };
		first.skip = { 0 };
		seq_open_file fk(pf, &first);
		EXPECT_EQ(fk.read_all(1), "b");
	});
}

TEST(SeqFile, SeeksResumeInsideRecords)
{
	run_in_task([] {
		pseudo_files pf;
		producer p;
		p.records = { "0123456789", "abcdefghij" };
		seq_open_file sf(pf, &p);
		struct seek_case {
			loff_t offset;
			int whence;
			loff_t result;
			const char *then; // the next read of 100 bytes
		};
		const seek_case cases[] = {
			{ 15, SEEK_SET, 15, "fghij" },
			{ 0, SEEK_SET, 0, "0123456789abcdefghij" },
			{ 10, SEEK_SET, 10, "abcdefghij" },
			{ 5, SEEK_SET, 5, "56789abcdefghij" },
			{ -3, SEEK_CUR, 17, "hij" },
			{ 20, SEEK_SET, 20, "" },
			{ 25, SEEK_SET, 25, "" },
			{ -1, SEEK_SET, -EINVAL, nullptr },
			{ 0, SEEK_END, -EINVAL, nullptr },
		};
		for (const seek_case &c : cases) {
			loff_t r = vfs_llseek(sf.f, c.offset, c.whence);
			EXPECT_EQ(r, c.result) << c.offset << "/" << c.whence;
			if (!c.then)
				continue;
			sf.pos = sf.f->f_pos;
			EXPECT_EQ(sf.read(100), c.then) << c.offset << "/" << c.whence;
			sf.f->f_pos = sf.pos;
		}
	});
}

TEST(SeqFile, ProducerErrorsReachTheReader)
{
	run_in_task([] {
		pseudo_files pf;
		producer p;
		p.records = { "a" };
		p.start_error = -EIO;
		seq_open_file sf(pf, &p);
		std::string buf(10, '\0');
		EXPECT_EQ(kernel_read(sf.f, buf.data(), 10, &sf.pos), -EIO);
		p.start_error = 0;
		EXPECT_EQ(sf.read(10), "a");
	});
}

int hello_show(struct seq_file *m, void *v)
{
	EXPECT_EQ(v, SEQ_START_TOKEN);
	seq_printf(m, "hello %s\n", static_cast<const char *>(m->private_));
	return 0;
}

int big_show(struct seq_file *m, void *)
{
	(*static_cast<int *>(m->private_))++;
	for (int i = 0; i < 9000; i++)
		seq_puts(m, "0123456789");
	return 0;
}

TEST(SeqFile, SingleRecordFiles)
{
	static const struct file_operations single_fops = { .llseek = seq_lseek, .read = seq_read,
							    .release = single_release };
	run_in_task([] {
		pseudo_files pf;
		char who[] = "world";
		{
			struct file *f = pf.open(&single_fops, O_RDONLY);
			ASSERT_EQ(single_open(f, hello_show, who), 0);
			char buf[64] = {};
			loff_t pos = 0;
			EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 12);
			EXPECT_STREQ(buf, "hello world\n");
			EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0);
			fput(f);
		}
		// A buffer of the size asked: the one show call fits without growing.
		static int calls;
		calls = 0;
		struct file *f = pf.open(&single_fops, O_RDONLY);
		ASSERT_EQ(single_open_size(f, big_show, &calls, 90001), 0);
		std::string buf(100000, '\0');
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(f, buf.data(), buf.size(), &pos), 90000);
		EXPECT_EQ(calls, 1);
		EXPECT_EQ(static_cast<struct seq_file *>(f->private_data)->size, 90001u);
		fput(f);

		struct file *g = pf.open(&single_fops, O_RDONLY);
		EXPECT_EQ(single_open_size(g, big_show, &calls, 0x7FFFF001), -ENOMEM);
		EXPECT_EQ(g->private_data, nullptr);
		// Nothing of the sequential file to release.
		static const struct file_operations none = {};
		g->f_op = &none;
		fput(g);
	});
}

// The output helpers on a 16-byte buffer: the text they leave and whether it overflowed.
TEST(SeqFileOutput, HelpersTable)
{
	struct helper_case {
		const char *what;
		size_t count; // bytes already in the buffer (filled with '.')
		std::function<void(struct seq_file *)> put;
		const char *text; // the whole buffer's text afterwards, or null for overflow
	};
	const helper_case cases[] = {
		{ "ll -5", 0, [](struct seq_file *m) { seq_put_decimal_ll(m, NULL, -5); }, "-5" },
		{ "ll 0", 0, [](struct seq_file *m) { seq_put_decimal_ll(m, "", 0); }, "0" },
		{ "ll delim", 0, [](struct seq_file *m) { seq_put_decimal_ll(m, " ", 1234); }, " 1234" },
		{ "ll long delim", 0, [](struct seq_file *m) { seq_put_decimal_ll(m, ", ", -42); }, ", -42" },
		{ "ll room", 12, [](struct seq_file *m) { seq_put_decimal_ll(m, NULL, 7); }, "............7" },
		{ "ll no room", 13, [](struct seq_file *m) { seq_put_decimal_ll(m, NULL, 7); }, nullptr },
		// Right-aligned with spaces, as the tables of /proc files want it.
		{ "ull width", 0, [](struct seq_file *m) { seq_put_decimal_ull_width(m, NULL, 7, 3); }, "  7" },
		{ "ull", 0, [](struct seq_file *m) { seq_put_decimal_ull(m, ":", 18446744073709551615ULL); },
		  nullptr },
		{ "ull fits", 0, [](struct seq_file *m) { seq_put_decimal_ull(m, NULL, 123456789012345ULL); },
		  "123456789012345" },
		{ "hex 0", 0, [](struct seq_file *m) { seq_put_hex_ll(m, NULL, 0, 0); }, "0" },
		{ "hex 1f w4", 0, [](struct seq_file *m) { seq_put_hex_ll(m, NULL, 0x1f, 4); }, "001f" },
		{ "hex 1f", 0, [](struct seq_file *m) { seq_put_hex_ll(m, ":", 0x1f, 0); }, ":1f" },
		{ "hex 0x10 w1", 0, [](struct seq_file *m) { seq_put_hex_ll(m, NULL, 0x10, 1); }, "10" },
		// This one may fill the buffer to its last byte.
		{ "hex exact", 12, [](struct seq_file *m) { seq_put_hex_ll(m, NULL, 0xabcd, 0); }, "............abcd" },
		{ "hex over", 13, [](struct seq_file *m) { seq_put_hex_ll(m, NULL, 0xabcd, 0); }, nullptr },
		{ "puts fits", 10, [](struct seq_file *m) { seq_puts(m, "abcde"); }, "..........abcde" },
		{ "puts full", 10, [](struct seq_file *m) { seq_puts(m, "abcdef"); }, nullptr },
		{ "printf fits", 10, [](struct seq_file *m) { seq_printf(m, "%d", 12345); }, "..........12345" },
		{ "printf full", 10, [](struct seq_file *m) { seq_printf(m, "%d", 123456); }, nullptr },
		{ "putc last", 15, [](struct seq_file *m) { seq_putc(m, 'c'); }, "...............c" },
		{ "write full", 10, [](struct seq_file *m) { EXPECT_EQ(seq_write(m, "abcdef", 6), -1); }, nullptr },
		{ "pad", 2,
		  [](struct seq_file *m) {
			  m->pad_until = 6;
			  seq_pad(m, '|');
		  },
		  "..    |" },
		{ "pad below count", 4,
		  [](struct seq_file *m) {
			  m->pad_until = 2;
			  seq_pad(m, '|');
		  },
		  "....|" },
		{ "pad no char", 1,
		  [](struct seq_file *m) {
			  seq_setwidth(m, 3);
			  seq_pad(m, '\0');
		  },
		  ".   " },
		{ "escape", 0, [](struct seq_file *m) { seq_escape(m, "a b\\c", " \\"); }, "a\\040b\\134c" },
		{ "escape fits", 9, [](struct seq_file *m) { seq_escape(m, "a b", " "); }, ".........a\\040b" },
		{ "escape full", 10, [](struct seq_file *m) { seq_escape(m, "a b", " "); }, nullptr },
		{ "escape ascii", 0, [](struct seq_file *m) { seq_escape_mem_ascii(m, "a\"\x01", 3); }, "a\\x22\\x01" },
		{ "show option", 0, [](struct seq_file *m) { seq_show_option(m, "uid", "5"); }, ",uid=5" },
		{ "show option esc", 0, [](struct seq_file *m) { seq_show_option(m, "a=b", NULL); }, ",a\\075b" },
	};
	for (const helper_case &c : cases) {
		char buf[16];
		memset(buf, '.', sizeof(buf));
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		m.count = c.count;
		c.put(&m);
		if (!c.text) {
			EXPECT_TRUE(seq_has_overflowed(&m)) << c.what;
			continue;
		}
		EXPECT_FALSE(seq_has_overflowed(&m) && strlen(c.text) != sizeof(buf)) << c.what;
		EXPECT_EQ(std::string(buf, m.count), c.text) << c.what;
	}
}

TEST(SeqFileOutput, HexDumpRowSizeOtherThan16Or32Is16)
{
	char text[256];
	struct seq_file m = {};
	m.buf = text;
	m.size = sizeof(text);
	u8 bytes[20];
	for (int i = 0; i < 20; i++)
		bytes[i] = (u8)i;
	seq_hex_dump(&m, "p:", DUMP_PREFIX_OFFSET, 8, 1, bytes, sizeof(bytes), false);
	EXPECT_EQ(std::string(text, m.count),
		  "p:00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
		  "p:00000010: 10 11 12 13\n");
}

// mangle_path moves text rendered at the end of a buffer to its front, escaping; an escape
// that would overrun the unread text fails.
TEST(SeqFileOutput, MangleAndSeqPath)
{
	struct mangle_case {
		size_t gap; // bytes between the destination and the text
		const char *text;
		const char *result; // null: no room
	};
	for (const mangle_case &c : { mangle_case{ 3, "a b", "a\\040b" }, mangle_case{ 2, "a b", nullptr },
				      mangle_case{ 0, "ab", "ab" }, mangle_case{ 0, "a b", nullptr } }) {
		char buf[32] = {};
		memcpy(buf + c.gap, c.text, strlen(c.text) + 1);
		char *end = mangle_path(buf, buf + c.gap, " ");
		if (!c.result) {
			EXPECT_EQ(end, nullptr) << c.gap << c.text;
			continue;
		}
		ASSERT_NE(end, nullptr) << c.gap << c.text;
		EXPECT_EQ(std::string(buf, (size_t)(end - buf)), c.result);
	}

	run_in_task([] {
		pseudo_files pf;
		struct dentry *d = pf.fs.add(pf.fs.root, "a b", S_IFREG | 0644);
		struct path p = { pf.mnt, d };
		char text[64];
		struct seq_file m = {};
		m.buf = text;
		m.size = sizeof(text);
		EXPECT_EQ(seq_path(&m, &p, " \t"), 7);
		EXPECT_EQ(std::string(text, m.count), "/a\\040b");
		EXPECT_EQ(seq_dentry(&m, d, " "), 7);
		EXPECT_EQ(std::string(text, m.count), "/a\\040b/a\\040b");
		// No room for the escape: the buffer is marked full and -1 returned.
		struct seq_file small = {};
		char tiny[6];
		small.buf = tiny;
		small.size = sizeof(tiny);
		EXPECT_EQ(seq_path(&small, &p, " "), -1);
		EXPECT_TRUE(seq_has_overflowed(&small));
	});
}

struct numbered {
	struct list_head link;
	struct hlist_node hnode;
	int n;
};

DEFINE_PER_CPU(struct hlist_head, seq_test_heads);

// The producers' list helpers: positions count from 0, the head forms take the head (or the
// start token) for position 0.
TEST(SeqFileLists, PositionsOverListsHlistsAndPerCpuLists)
{
	static numbered items[5];
	LIST_HEAD(head);
	struct hlist_head hhead = { NULL };
	for (int i = 4; i >= 0; i--) {
		items[i].n = i;
		list_add(&items[i].link, &head);
		hlist_add_head(&items[i].hnode, &hhead);
	}
	auto n_of = [](struct list_head *lh) { return lh ? container_of(lh, numbered, link)->n : -1; };
	auto hn_of = [](struct hlist_node *hn) {
		return hn == SEQ_START_TOKEN ? 100 : hn ? container_of(hn, numbered, hnode)->n : -1;
	};
	struct pos_case {
		loff_t pos;
		int plain, with_head; // -1: none; 100: the head or the start token
	};
	for (const pos_case &c : { pos_case{ 0, 0, 100 }, pos_case{ 1, 1, 0 }, pos_case{ 4, 4, 3 },
				   pos_case{ 5, -1, 4 }, pos_case{ 6, -1, -1 } }) {
		EXPECT_EQ(n_of(seq_list_start(&head, c.pos)), c.plain) << c.pos;
		struct list_head *h = seq_list_start_head(&head, c.pos);
		EXPECT_EQ(h == &head ? 100 : n_of(h), c.with_head) << c.pos;
		EXPECT_EQ(hn_of(seq_hlist_start(&hhead, c.pos)), c.plain) << c.pos;
		EXPECT_EQ(hn_of(seq_hlist_start_head(&hhead, c.pos)), c.with_head) << c.pos;
		EXPECT_EQ(hn_of(seq_hlist_start_rcu(&hhead, c.pos)), c.plain) << c.pos;
		EXPECT_EQ(hn_of(seq_hlist_start_head_rcu(&hhead, c.pos)), c.with_head) << c.pos;
	}
	loff_t pos = 0;
	EXPECT_EQ(n_of(seq_list_next(&head, &head, &pos)), 0);
	EXPECT_EQ(n_of(seq_list_next(&items[3].link, &head, &pos)), 4);
	EXPECT_EQ(seq_list_next(&items[4].link, &head, &pos), nullptr);
	EXPECT_EQ(pos, 3);
	EXPECT_EQ(hn_of(seq_hlist_next(SEQ_START_TOKEN, &hhead, &pos)), 0);
	EXPECT_EQ(hn_of(seq_hlist_next_rcu(&items[0].hnode, &hhead, &pos)), 1);
	EXPECT_EQ(seq_hlist_next(&items[4].hnode, &hhead, &pos), nullptr);
	EXPECT_EQ(pos, 6);

	// Per CPU: items 0, 1 on CPU 0, none on CPU 1, item 2 on CPU 2 (of three possible).
	unsigned int saved_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;
	nr_cpu_ids = 3;
	cpumask_clear(&__cpu_possible_mask);
	for (unsigned int c = 0; c < 3; c++) {
		cpumask_set_cpu(c, &__cpu_possible_mask);
		per_cpu_ptr(&seq_test_heads, c)->first = NULL;
	}
	static struct hlist_node pn[3];
	hlist_add_head(&pn[1], per_cpu_ptr(&seq_test_heads, 0));
	hlist_add_head(&pn[0], per_cpu_ptr(&seq_test_heads, 0));
	hlist_add_head(&pn[2], per_cpu_ptr(&seq_test_heads, 2));
	struct percpu_case {
		loff_t pos;
		struct hlist_node *node;
		int cpu;
	};
	for (const percpu_case &c : { percpu_case{ 0, &pn[0], 0 }, percpu_case{ 1, &pn[1], 0 },
				      percpu_case{ 2, &pn[2], 2 }, percpu_case{ 3, nullptr, -1 } }) {
		int cpu = -1;
		EXPECT_EQ(seq_hlist_start_percpu(&seq_test_heads, &cpu, c.pos), c.node) << c.pos;
		if (c.node)
			EXPECT_EQ(cpu, c.cpu) << c.pos;
	}
	int cpu = 0;
	pos = 0;
	EXPECT_EQ(seq_hlist_next_percpu(&pn[0], &seq_test_heads, &cpu, &pos), &pn[1]);
	EXPECT_EQ(seq_hlist_next_percpu(&pn[1], &seq_test_heads, &cpu, &pos), &pn[2]);
	EXPECT_EQ(cpu, 2);
	EXPECT_EQ(seq_hlist_next_percpu(&pn[2], &seq_test_heads, &cpu, &pos), nullptr);
	EXPECT_EQ(pos, 3);
	nr_cpu_ids = saved_ids;
	__cpu_possible_mask = saved_possible;
}

} // namespace
