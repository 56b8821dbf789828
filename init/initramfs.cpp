// The initramfs unpacker: "newc" cpio archives, each possibly compressed, one after another
// in a region, written into the caller's root through the file system calls.
//
// It runs once, in the init thread, before any user program: one stream at a time, so the
// machine's state is plain static data. The calls take kernel pointers: the address limit
// is raised for the length of an unpack.
#include <ombri/decompress/generic.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/initramfs.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/list.h>
#include <ombri/namei.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <uapi/ombri/fcntl.h>

#include <ombri/kernel_names.h>

namespace {

constexpr long kPathMax = 4096;
constexpr long kHeaderSize = 110;

// Header plus name is padded to 4 bytes; counted from the end of the header.
constexpr long name_padded(long namesize) { return ((namesize + 1) & ~3L) + 2; }
constexpr long kNameBuf = name_padded(kPathMax);
constexpr long kSymlinkBuf = kPathMax + kNameBuf + 1;

enum unpack_state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

// The machine's state: one archive stream at a time.
char *error_text;
unpack_state state, next_state;
long stream_pos, entry_end;
char *input_ptr;
unsigned long input_left;
char *collected, *collect_dst;
long collect_left;
char *header_buf, *name_buf, *symlink_buf;
// Names handed to the file system calls: those read names a word at a time, up to 7 bytes
// past the terminating zero, so each name is copied where those bytes are ours.
constexpr size_t kArgBuf = kPathMax + 1 + 8;
char *arg_buf[2];

// The parsed header.
unsigned long ino, nlink, mtime, filesize, namesize;
umode_t mode;
uid_t uid;
gid_t gid;
unsigned devmajor, devminor, rdevmajor, rdevminor;

int out_fd = -1;
char *out_name;
unsigned long body_left;

void set_error(const char *text)
{
	if (!error_text)
		error_text = const_cast<char *>(text);
}

// The decompressor's error callback.
void decompress_error(char *text) { set_error(text); }

// name in argument buffer i, for one call.
const char *arg(int i, const char *name)
{
	size_t len = strnlen(name, kPathMax);
	memcpy(arg_buf[i], name, len);
	memset(arg_buf[i] + len, 0, kArgBuf - len);
	return arg_buf[i];
}

bool alloc_args()
{
	arg_buf[0] = (char *)kmalloc(kArgBuf, GFP_KERNEL);
	arg_buf[1] = (char *)kmalloc(kArgBuf, GFP_KERNEL);
	return arg_buf[0] && arg_buf[1];
}

void free_args()
{
	kfree(arg_buf[0]);
	kfree(arg_buf[1]);
	arg_buf[0] = arg_buf[1] = nullptr;
}

void eat(unsigned long n)
{
	input_ptr += n;
	input_left -= n;
	stream_pos += (long)n;
}

// Hard links: files with nlink >= 2 by (ino, device), emptied at each trailer and at the end
// of every unpack, so links never cross archives.
struct link_entry {
	link_entry *next;
	unsigned long ino;
	unsigned minor, major;
	umode_t mode;
	char name[];
};
link_entry *link_table[32];

unsigned link_bucket(unsigned major, unsigned minor, unsigned long ino)
{
	unsigned long t = ino + minor + ((unsigned long)major << 3);
	t += t >> 5;
	return t & 31;
}

void free_link_table()
{
	for (auto &head : link_table) {
		while (head) {
			link_entry *e = head;
			head = e->next;
			kfree(e);
		}
	}
}

int lstat_of(const char *path, struct kstat *st)
{
	return vfs_statx(AT_FDCWD, arg(0, path), AT_SYMLINK_NOFOLLOW, st, STATX_BASIC_STATS);
}

void unlink_name(const char *path) { do_unlinkat(AT_FDCWD, getname_kernel(path)); }

// Whether two names are one entry already (one inode on one device).
bool same_inode(const char *a, const char *b)
{
	struct kstat sa, sb;
	return !lstat_of(a, &sa) && !lstat_of(b, &sb) && sa.ino == sb.ino && sa.dev == sb.dev;
}

// 1 when name is now a hard link to an earlier member of its set, 0 when it is to be made as
// a file of its own (the first of a set, or a link that could not be made).
int link_check(const char *name)
{
	if (nlink < 2)
		return 0;
	link_entry **p = &link_table[link_bucket(devmajor, devminor, ino)];
	for (; *p; p = &(*p)->next) {
		link_entry *e = *p;
		if (e->ino != ino || e->minor != devminor || e->major != devmajor || ((e->mode ^ mode) & S_IFMT))
			continue;
		// The same member named twice must not lose its only copy to the removal below.
		if (same_inode(e->name, name))
			return 1;
		unlink_name(name);
		return do_linkat(AT_FDCWD, arg(0, e->name), AT_FDCWD, arg(1, name), 0) < 0 ? 0 : 1;
	}
	size_t len = strlen(name) + 1;
	link_entry *e = (link_entry *)kmalloc(sizeof(link_entry) + len, GFP_KERNEL);
	if (!e)
		panic("can't allocate link hash entry");
	e->ino = ino;
	e->minor = devminor;
	e->major = devmajor;
	e->mode = mode;
	memcpy(e->name, name, len);
	e->next = nullptr;
	*p = e;
	return 0;
}

// Directories get their archived times once everything inside them is written.
struct dir_entry {
	struct list_head list;
	char *name;
	unsigned long mtime;
};
LIST_HEAD(dir_list);

void set_times(const char *path, unsigned long t)
{
	struct timespec64 ts[2] = {{(time64_t)t, 0}, {(time64_t)t, 0}};
	do_utimes(AT_FDCWD, arg(0, path), ts, AT_SYMLINK_NOFOLLOW);
}

void dir_add(const char *name, unsigned long t)
{
	dir_entry *de = (dir_entry *)kmalloc(sizeof(*de), GFP_KERNEL);
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!de || !copy)
		panic("can't allocate dir_entry buffer");
	de->name = copy;
	de->mtime = t;
	list_add_tail(&de->list, &dir_list);
}

void dir_utime()
{
	while (!list_empty(&dir_list)) {
		dir_entry *de = list_first_entry(&dir_list, dir_entry, list);
		list_del(&de->list);
		set_times(de->name, de->mtime);
		kfree(de->name);
		kfree(de);
	}
}

// Removes an entry of the name whose type differs from the one about to be made.
void clear_name(const char *path)
{
	struct kstat st;
	if (lstat_of(path, &st) || !((st.mode ^ mode) & S_IFMT))
		return;
	if (S_ISDIR(st.mode))
		do_rmdir(AT_FDCWD, arg(0, path));
	else
		unlink_name(path);
}

// Writes all of buf, retrying interrupted writes; the bytes written or an error.
ssize_t write_all(int fd, const char *buf, size_t len)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n = ksys_write((unsigned)fd, buf + done, len - done);
		if (n == -EINTR || n == -EAGAIN)
			continue;
		if (n <= 0)
			return done ? (ssize_t)done : n;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

void close_out()
{
	__close_fd(current->files, (unsigned)out_fd);
	out_fd = -1;
	kfree(out_name);
	out_name = nullptr;
}

// Uses the bytes in place when the input holds them all, else collects them.
void read_into(char *buf, long size, unpack_state next)
{
	if ((long)input_left >= size) {
		collected = input_ptr;
		eat((unsigned long)size);
		state = next;
	} else {
		collected = collect_dst = buf;
		collect_left = size;
		next_state = next;
		state = Collect;
	}
}

void parse_header(const char *s)
{
	unsigned long v[12];
	char field[9];
	field[8] = 0;
	for (int i = 0; i < 12; i++) {
		memcpy(field, s + 6 + i * 8, 8);
		v[i] = simple_strtoul(field, NULL, 16);
	}
	ino = v[0];
	mode = (umode_t)v[1];
	uid = (uid_t)v[2];
	gid = (gid_t)v[3];
	nlink = v[4];
	mtime = v[5];
	filesize = v[6];
	devmajor = (unsigned)v[7];
	devminor = (unsigned)v[8];
	rdevmajor = (unsigned)v[9];
	rdevminor = (unsigned)v[10];
	namesize = v[11];
}

// Each step returns 1 for more input, 0 to go on.
int do_start()
{
	read_into(header_buf, kHeaderSize, GotHeader);
	return 0;
}

int do_collect()
{
	long n = min_t(long, collect_left, (long)input_left);
	memcpy(collect_dst, input_ptr, (size_t)n);
	eat((unsigned long)n);
	collect_dst += n;
	collect_left -= n;
	if (collect_left)
		return 1;
	state = next_state;
	return 0;
}

int do_header()
{
	if (!memcmp(collected, "070707", 6)) {
		set_error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6)) {
		set_error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	entry_end = stream_pos + name_padded((long)namesize) + (long)filesize;
	entry_end = (entry_end + 3) & ~3L;
	state = SkipIt;
	next_state = Reset;
	if (namesize == 0 || namesize > (unsigned long)kPathMax)
		return 0;
	if (S_ISLNK(mode)) {
		if (filesize > (unsigned long)kPathMax)
			return 0;
		collected = collect_dst = symlink_buf;
		collect_left = name_padded((long)namesize) + (long)filesize;
		next_state = GotSymlink;
		state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !filesize)
		read_into(name_buf, name_padded((long)namesize), GotName);
	return 0;
}

int do_skip()
{
	if (stream_pos + (long)input_left < entry_end) {
		eat(input_left);
		return 1;
	}
	eat((unsigned long)(entry_end - stream_pos));
	state = next_state;
	return 0;
}

int do_reset()
{
	while (input_left && *input_ptr == 0)
		eat(1);
	// A new archive may follow, on a 4-byte boundary; anything else is damage.
	if (input_left && (stream_pos & 3))
		set_error("broken padding");
	return 1;
}

// A name is only read up to its terminating zero: one without it would be read past.
bool name_terminated(const char *name) { return name[namesize - 1] == 0; }

int do_name()
{
	state = SkipIt;
	next_state = Reset;
	if (!name_terminated(collected))
		return 0;
	if (!strcmp(collected, "TRAILER!!!")) {
		free_link_table();
		return 0;
	}
	clear_name(collected);
	if (S_ISREG(mode)) {
		// A linked set's body comes with its last name: a link just made is opened
		// without truncation and given the body like any file.
		int linked = link_check(collected);
		int flags = O_WRONLY | O_CREAT | O_LARGEFILE | (linked ? 0 : O_TRUNC);
		long fd = do_sys_open(AT_FDCWD, arg(0, collected), flags, mode);
		if (fd < 0)
			return 0;
		out_fd = (int)fd;
		ksys_fchown((unsigned)out_fd, uid, gid);
		ksys_fchmod((unsigned)out_fd, mode);
		if (filesize)
			do_sys_ftruncate((unsigned)out_fd, (loff_t)filesize, 0);
		out_name = kstrdup(collected, GFP_KERNEL);
		body_left = filesize;
		state = CopyFile;
	} else if (S_ISDIR(mode)) {
		do_mkdirat(AT_FDCWD, arg(0, collected), mode);
		do_fchownat(AT_FDCWD, arg(0, collected), uid, gid, 0);
		do_fchmodat(AT_FDCWD, arg(0, collected), mode);
		dir_add(collected, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (!link_check(collected)) {
			do_mknodat(AT_FDCWD, arg(0, collected), mode, new_encode_dev(MKDEV(rdevmajor, rdevminor)));
			do_fchownat(AT_FDCWD, arg(0, collected), uid, gid, 0);
			do_fchmodat(AT_FDCWD, arg(0, collected), mode);
			set_times(collected, mtime);
		}
	}
	return 0;
}

int do_copy()
{
	unsigned long n = min(body_left, input_left);
	if (n && write_all(out_fd, input_ptr, n) != (ssize_t)n)
		set_error("write error");
	eat(n);
	body_left -= n;
	if (body_left)
		return 1;
	const char *name = out_name;
	out_name = nullptr;
	close_out();
	if (name)
		set_times(name, mtime);
	kfree(name);
	state = SkipIt;
	return 0;
}

int do_symlink()
{
	state = SkipIt;
	next_state = Reset;
	collected[name_padded((long)namesize) + (long)filesize] = 0;
	if (!name_terminated(collected))
		return 0;
	clear_name(collected);
	do_symlinkat(arg(0, collected + name_padded((long)namesize)), AT_FDCWD, arg(1, collected));
	do_fchownat(AT_FDCWD, arg(0, collected), uid, gid, AT_SYMLINK_NOFOLLOW);
	set_times(collected, mtime);
	return 0;
}

int step()
{
	switch (state) {
	case Start: return do_start();
	case Collect: return do_collect();
	case GotHeader: return do_header();
	case SkipIt: return do_skip();
	case GotName: return do_name();
	case CopyFile: return do_copy();
	case GotSymlink: return do_symlink();
	case Reset: return do_reset();
	}
	return 1;
}

// Runs the machine over buf until it wants more input or stops; the bytes it took.
unsigned long feed(char *buf, unsigned long len)
{
	input_ptr = buf;
	input_left = len;
	while (!step())
		;
	return len - input_left;
}

// The decompressor's output callback: several archives may follow each other in one
// compressed piece, with zero runs between them.
long flush_output(void *out, unsigned long len)
{
	char *buf = (char *)out;
	const long whole = (long)len;
	if (error_text)
		return -1;
	unsigned long taken;
	while ((taken = feed(buf, len)) < len && !error_text) {
		char c = buf[taken];
		buf += taken;
		len -= taken;
		if (c == '0')
			state = Start;
		else if (c == 0)
			state = Reset;
		else
			set_error("junk within compressed archive");
	}
	return error_text ? -1 : whole;
}

// The built-in archive, made at compile time.
struct builtin_writer {
	initramfs_blob blob{};
	size_t pos = 0;

	constexpr void hex(unsigned long v)
	{
		for (int i = 7; i >= 0; i--)
			blob.bytes[pos++] = (unsigned char)"0123456789ABCDEF"[(v >> (i * 4)) & 15];
	}
	constexpr void member(const char *name, unsigned long mode, unsigned long ino, unsigned long nlink,
			      unsigned long rmaj, unsigned long rmin)
	{
		size_t namesize = 1;
		while (name[namesize - 1])
			namesize++;
		for (const char *m = "070701"; *m; m++)
			blob.bytes[pos++] = (unsigned char)*m;
		unsigned long fields[13] = {ino, mode, 0, 0, nlink, 0, 0, 0, 0, rmaj, rmin, namesize, 0};
		for (unsigned long f : fields)
			hex(f);
		for (size_t i = 0; i < namesize; i++)
			blob.bytes[pos++] = (unsigned char)name[i];
		pos = (pos + 3) & ~(size_t)3;
	}
};

constexpr initramfs_blob make_builtin()
{
	builtin_writer w;
	w.member("dev", 040755, 1, 2, 0, 0);
	w.member("dev/console", 020600, 2, 1, 5, 1);
	w.member("root", 040700, 3, 2, 0, 0);
	w.member("TRAILER!!!", 0, 0, 1, 0, 0);
	return w.blob;
}

} // namespace

constinit const initramfs_blob initramfs_builtin = make_builtin();

namespace {

// Names of one batch of a directory's entries, each with its zero.
struct name_batch {
	struct dir_context ctx;
	char buf[1024];
	size_t used;
	bool full;
};

int batch_name(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
	name_batch *b = container_of(ctx, name_batch, ctx);
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return 0;
	if (b->used + (size_t)len + 2 > sizeof(b->buf)) {
		b->full = true;
		return -EINVAL;
	}
	b->buf[b->used++] = '/';
	memcpy(b->buf + b->used, name, (size_t)len);
	b->used += (size_t)len;
	b->buf[b->used++] = 0;
	return 0;
}

// The first batch of a directory's entries (the root when path is empty); false when it
// cannot be read.
bool read_batch(const char *path, name_batch *b)
{
	struct file *dir = filp_open(path[0] ? path : "/", O_RDONLY | O_DIRECTORY, 0);
	if (IS_ERR(dir))
		return false;
	struct inode *inode = file_inode(dir);
	b->ctx.actor = batch_name;
	b->ctx.pos = 0;
	b->used = 0;
	b->full = false;
	inode_lock_shared(inode);
	dir->f_op->iterate_shared(dir, &b->ctx);
	inode_unlock_shared(inode);
	fput(dir);
	return true;
}

} // namespace

// Everything below the root goes, directories with their contents: a region that was no
// archive must not leave a partial tree of its first entries beside /initrd.image. The walk
// keeps its place in one path buffer instead of recursing, so a deep tree cannot overrun the
// stack; whatever will not go ends the walk with a warning rather than looping.
void initramfs_clean_root(void)
{
	kernel_names kp;
	name_batch *b = (name_batch *)kmalloc(sizeof(*b), GFP_KERNEL);
	char *path = (char *)kmalloc(kPathMax + 2, GFP_KERNEL);
	if (!b || !path || !alloc_args())
		panic("can't allocate buffers");
	path[0] = 0;
	for (;;) {
		if (!read_batch(path, b)) {
			pr_warn("initramfs: cannot read %s to clean it\n", path[0] ? path : "/");
			break;
		}
		if (!b->used) {
			// Empty: the directory itself goes, and the walk is back in its parent.
			if (!path[0])
				break;
			if (do_rmdir(AT_FDCWD, arg(0, path)) < 0) {
				pr_warn("initramfs: cannot remove %s\n", path);
				break;
			}
			*strrchr(path, '/') = 0;
			continue;
		}
		size_t base = strlen(path);
		bool moved = false;
		for (size_t at = 0; at < b->used; at += strlen(b->buf + at) + 1) {
			const char *name = b->buf + at; // with its leading '/'
			if (base + strlen(name) > (size_t)kPathMax)
				continue;
			memcpy(path + base, name, strlen(name) + 1);
			struct kstat st;
			if (WARN_ON_ONCE(lstat_of(path, &st))) {
				path[base] = 0;
				continue;
			}
			if (S_ISDIR(st.mode)) {
				moved = true; // into it
				break;
			}
			if (do_unlinkat(AT_FDCWD, getname_kernel(path)) == 0)
				moved = true;
			path[base] = 0;
		}
		if (!moved) {
			pr_warn("initramfs: cannot clean %s\n", path[0] ? path : "/");
			break;
		}
	}
	kfree(path);
	kfree(b);
	free_args();
}

char *initramfs_unpack(char *buf, unsigned long len)
{
	kernel_names kp;
	static char method_msg[64];

	header_buf = (char *)kmalloc(kHeaderSize, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(kSymlinkBuf, GFP_KERNEL);
	name_buf = (char *)kmalloc(kNameBuf, GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf || !alloc_args())
		panic("can't allocate buffers");

	state = Start;
	stream_pos = 0;
	error_text = nullptr;
	while (!error_text && len) {
		if (*buf == '0' && !(stream_pos & 3)) {
			state = Start;
			unsigned long taken = feed(buf, len);
			buf += taken;
			len -= taken;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			stream_pos++;
			continue;
		}
		stream_pos = 0;
		const char *name;
		decompress_fn *decompress = decompress_method((unsigned char *)buf, (long)len, &name);
		long consumed = 0;
		if (decompress) {
			if (decompress((unsigned char *)buf, (long)len, NULL, flush_output, NULL, &consumed,
				       decompress_error))
				set_error("decompressor failed");
		} else if (name) {
			snprintf(method_msg, sizeof(method_msg), "compression method %s not configured", name);
			set_error(method_msg);
		} else {
			set_error("invalid magic at start of compressed archive");
		}
		if (state != Reset)
			set_error("junk at the end of compressed archive");
		// gzip counts its trailer even when the input stops inside it.
		unsigned long used = min((unsigned long)(consumed > 0 ? consumed : 0), len);
		buf += used;
		len -= used;
	}
	// Input that stops inside a file: the file is closed (an open descriptor would be left
	// to the first program) and the archive reported as cut.
	if (out_fd >= 0) {
		close_out();
		set_error("archive ends inside a file");
	}
	dir_utime();
	free_link_table();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	name_buf = symlink_buf = header_buf = nullptr;
	free_args();
	return error_text;
}

void initramfs_save_initrd(char *start, long size)
{
	kernel_names kp;
	if (!alloc_args())
		panic("can't allocate buffers");
	long fd = do_sys_open(AT_FDCWD, arg(0, "/initrd.image"), O_WRONLY | O_CREAT | O_LARGEFILE, 0700);
	free_args();
	if (fd < 0)
		return;
	ssize_t written = write_all((int)fd, start, (size_t)size);
	if (written != size)
		pr_err("/initrd.image: incomplete write (%zd != %ld)\n", written, size);
	__close_fd(current->files, (unsigned)fd);
}
