// Mount contexts made inside the kernel: their constructors and release, the generic
// handling every file system gets (superblock-flag words, "source", comma-separated
// option strings), the legacy context for types with an old-style mount entry, and the
// message log (printed when the context has no log of its own).
#include <ombri/security.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/bug.h>
#include <ombri/cred.h>
#include <ombri/kasprintf.h>
#include <ombri/net_namespace.h>
#include <ombri/nsproxy.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>

// Pairs an option word with a superblock flag bit. The entry does not say whether the bit is set
// or cleared; that depends on which of the two tables below holds the word.
struct fs_flag_word {
	const char *name;
	unsigned int flag;
};

// Mount flags, not superblock flags: refused here, the mount layer takes them.
static const char *const refused_words[] = {
	"bind", "dev", "exec", "move", "noatime", "nodev", "nodiratime", "noexec", "norelatime", "nostrictatime",
	"nosuid", "private", "rec", "relatime", "remount", "shared", "slave", "strictatime", "suid", "unbindable",
};
static const struct fs_flag_word set_words[] = {
	{"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK},
	{"posixacl", SB_POSIXACL}, {"ro", SB_RDONLY}, {"sync", SB_SYNCHRONOUS},
};
static const struct fs_flag_word clear_words[] = {
	{"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK},
	{"rw", SB_RDONLY}, {"silent", SB_SILENT},
};

// Returns 0 when the word was a flag and has been applied, -EINVAL for a refused word, and
// -ENOPARAM for anything else, which tells vfs_parse_fs_param to offer the key to the next
// handler.
static int vfs_parse_sb_flag(struct fs_context *fc, const char *key)
{
	for (const char *w : refused_words)
		if (strcmp(key, w) == 0)
			return -EINVAL;
	for (const struct fs_flag_word &w : set_words)
		if (strcmp(key, w.name) == 0) {
			fc->sb_flags |= w.flag;
			fc->sb_flags_mask |= w.flag;
			return 0;
		}
	for (const struct fs_flag_word &w : clear_words)
		if (strcmp(key, w.name) == 0) {
			fc->sb_flags &= ~w.flag;
			// The mask records that the bit was named, even when it ends up clear. After "ro" and
			// then "rw", SB_RDONLY is 0 in sb_flags but 1 in sb_flags_mask, which differs from
			// never having been mentioned.
			fc->sb_flags_mask |= w.flag;
			return 0;
		}
	return -ENOPARAM;
}

// Offers the parameter to the flag words, the security module, the file system and the "source"
// fallback in turn. The first answer other than -ENOPARAM, success or error, ends the search.
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	int ret;
	if (!param->key)
		return invalf(fc, "Unnamed parameter\n");
	ret = vfs_parse_sb_flag(fc, param->key);
	if (ret != -ENOPARAM)
		return ret;
	// A security module's option is the module's, whatever the file system.
	ret = security_fs_context_parse_param(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	if (fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	// The source is for the file system to interpret; without a parser of its own, the
	// context keeps it.
	if (strcmp(param->key, "source") == 0) {
		if (param->type != fs_value_is_string)
			return invalf(fc, "VFS: Non-string source");
		if (fc->source)
			return invalf(fc, "VFS: Multiple sources");
		fc->source = param->string;
		// The context now owns the string. Clearing the parameter's pointer turns the kfree in
		// vfs_parse_fs_string into a no-op; otherwise fc->source would point at freed memory.
		param->string = NULL;
		return 0;
	}
	return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

// A NULL value makes a flag parameter, while an empty one makes a string of size 0, so "a" and
// "a=" reach the parsers as different types.
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
	struct fs_parameter param = {};
	param.key = key;
	param.type = fs_value_is_flag;
	param.size = v_size;
	if (value) {
		// Copies exactly v_size bytes and adds a terminator, so the caller's value need not end in
		// a zero byte.
		param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = fs_value_is_string;
	}
	int ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

// Cuts the text up in place, overwriting commas and the first '=' of each piece. For "x,,data=a=b"
// it passes on x as a flag, skips the empty piece, then passes key data with value "a=b" and
// length 3. It stops at the first error, and options already applied stay applied.
int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	char *options = (char *)data;
	if (!options)
		return 0;
	// Has to run before the loop, while the commas still hold the text together; the loop then
	// sees what the security modules left.
	int err = security_sb_eat_lsm_opts(options, &fc->security);
	if (err)
		return err;
	while (options) {
		char *key = options;
		char *comma = strchr(options, ',');
		if (comma)
			*comma = 0;
		// Moved on before the piece is examined, so that the continue below still advances to the
		// next piece.
		options = comma ? comma + 1 : NULL;
		if (*key) {
			size_t v_len = 0;
			char *value = strchr(key, '=');
			if (value) {
				// A piece that starts with '=' has no key and is passed over without an error.
				if (value == key)
					continue;
				*value++ = 0;
				v_len = strlen(value);
			}
			int ret = vfs_parse_fs_string(fc, key, value, v_len);
			if (ret < 0)
				return ret;
		}
	}
	return 0;
}

int parse_monolithic_data(struct fs_context *fc, void *data)
{
	int (*monolithic_mount_data)(struct fs_context *, void *) = fc->ops->parse_monolithic;
	if (!monolithic_mount_data)
		monolithic_mount_data = generic_parse_monolithic;
	return monolithic_mount_data(fc, data);
}

// Builds a context that holds its own references on the type, the credentials and, where there is
// one, the network namespace. Every failure after the allocation goes through put_fs_context,
// which gives them back.
static struct fs_context *fs_context_alloc(struct file_system_type *fs_type, struct dentry *reference,
					   unsigned int sb_flags, unsigned int sb_flags_mask,
					   enum fs_context_purpose purpose)
{
	int (*init_fs_context)(struct fs_context *);
	// Zeroed memory lets put_fs_context run on a half-built context: root, ops and log are NULL
	// and need_free is false until set.
	struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(struct fs_context), GFP_KERNEL | __GFP_ACCOUNT);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);

	fc->purpose = purpose;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	fc->fs_type = get_filesystem(fs_type);
	fc->cred = get_cred(current_cred());
	// The caller's network namespace: what a mount of a network file system talks through.
	fc->net_ns = current->nsproxy && current->nsproxy->net_ns ? get_net(current->nsproxy->net_ns) : nullptr;
	mutex_init(&fc->uapi_mutex);
	fc->user_ns = &init_user_ns;

	if (purpose == FS_CONTEXT_FOR_RECONFIGURE) {
		// Reconfiguring needs the superblock kept active as well as the dentry held.
		// put_fs_context drops both, the dentry with dput and the active count with
		// deactivate_super.
		atomic_inc(&reference->d_sb->s_active);
		fc->root = dget(reference);
	}

	init_fs_context = fc->fs_type->init_fs_context;
	if (!init_fs_context)
		init_fs_context = legacy_context_init;
	int ret = init_fs_context(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	// Set only after the init function succeeds, so ops->free is not called for a failed one. An
	// init function that fails must therefore release its own allocations.
	fc->need_free = true;
	return fc;
}

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
	return fs_context_alloc(fs_type, NULL, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags, unsigned int sb_flags_mask)
{
	return fs_context_alloc(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct file_system_type *type, struct dentry *reference)
{
	return fs_context_alloc(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc)
{
	if (!src_fc->ops->dup)
		return (struct fs_context *)ERR_PTR(-EOPNOTSUPP);
	struct fs_context *fc = (struct fs_context *)kmemdup(src_fc, sizeof(struct fs_context), GFP_KERNEL);
	if (!fc)
		return (struct fs_context *)ERR_PTR(-ENOMEM);
	mutex_init(&fc->uapi_mutex);
	// The byte copy also duplicated pointers that the source context owns. They are cleared before
	// anything can fail, or put_fs_context on the copy would free the source's data.
	fc->fs_private = NULL;
	fc->s_fs_info = NULL;
	fc->source = NULL;
	fc->security = NULL;
	// The shared references are taken before the first call that can fail, because put_fs_context
	// drops every one of them.
	get_filesystem(fc->fs_type);
	get_cred(fc->cred);
	if (fc->net_ns)
		get_net(fc->net_ns);
	if (fc->log)
		fc->log->usage++;
	// the copy's root is its own reference
	if (fc->root) {
		atomic_inc(&fc->root->d_sb->s_active);
		dget(fc->root);
	}
	int ret = security_fs_context_dup(fc, src_fc);
	if (ret < 0) {
		// need_free was copied from the source, so ops->free may run here with fs_private still
		// NULL; legacy_context_free tests for that.
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	ret = fc->ops->dup(fc, src_fc);
	if (ret < 0) {
		put_fs_context(fc);
		return (struct fs_context *)ERR_PTR(ret);
	}
	return fc;
}

// Drops one context's hold on a log that duplicated contexts share. The last holder frees the
// buffered texts, but only those whose need_free bit says they were allocated.
void fc_log_put(struct fs_context *fc)
{
	struct fc_log *log = fc->log;
	if (log && --log->usage == 0) {
		fc->log = NULL;
		for (int i = 0; i < 8; i++)
			if (log->need_free & (1 << i))
				kfree(log->buffer[i]);
		kfree(log);
	}
}

void put_fs_context(struct fs_context *fc)
{
	if (fc->root) {
		// Read before dput, since the dentry may be gone afterwards while the superblock is still
		// needed for deactivate_super.
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = NULL;
		deactivate_super(sb);
	}
	security_free_mnt_opts(&fc->security);
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	if (fc->net_ns)
		put_net(fc->net_ns);
	if (fc->cred)
		put_cred(fc->cred);
	fc_log_put(fc);
	put_filesystem(fc->fs_type);
	kfree(fc->source);
	kfree(fc);
}

// Needs a non-NULL root and the superblock's s_umount held, which deactivate_locked_super
// releases. Clearing root keeps a later put_fs_context from dropping the same references again.
void fc_drop_locked(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	dput(fc->root);
	fc->root = NULL;
	deactivate_locked_super(sb);
}

/* ---- the message log ---- */

static const char oom_text[] = "OOM: Can't store error string";

// Formats only when it must: a text without '%' is used directly, and a plain "%s" yields its
// argument. The result is printed at once if there is no log, otherwise stored in an eight-slot
// ring that overwrites the oldest message.
void logfc(struct fs_context *fc, const char *fmt, ...)
{
	va_list va;
	const char *p;
	bool freeable = false;

	va_start(va, fmt);
	if (!strchr(fmt, '%')) {
		p = fmt;
	} else if (strcmp(fmt, "%s") == 0) {
		p = va_arg(va, const char *);
	} else {
		p = kvasprintf(GFP_KERNEL, fmt, va);
		freeable = true;
		if (!p)
			p = oom_text;
		freeable = p != oom_text;
	}
	va_end(va);

	struct fc_log *log = fc ? fc->log : NULL;
	if (!log) {
		if (p == oom_text) {
			printk(KERN_WARNING "%s\n", p);
		} else {
			// The level letter picks the printk level; the prefix itself is not printed.
			const char *text = (p[0] && p[1] == ' ') ? p + 2 : p;
			switch (p[0]) {
			case 'e':
				printk(KERN_ERR "%s\n", text);
				break;
			case 'w':
				printk(KERN_WARNING "%s\n", text);
				break;
			default:
				printk(KERN_NOTICE "%s\n", text);
				break;
			}
		}
		if (freeable)
			kfree(p);
		return;
	}

	if (!freeable && p != oom_text) {
		// a text that may not outlive the caller is copied (constants are kept as they are)
		const char *q = kstrdup_const(p, GFP_KERNEL);
		if (!q)
			q = oom_text;
		// kstrdup_const returns the same pointer for read-only kernel data, so only a different
		// pointer is a copy that must be freed later.
		freeable = q != p && q != oom_text;
		p = q;
	}
	unsigned int logsize = 8;
	// The indexes run on freely and are masked to find a slot; the u8 cast keeps the distance
	// right across a wrap at 256. With head 10 and tail 2 the ring is full: slot 2 is emptied,
	// tail becomes 3, and the new message goes into slot 10 & 7 = 2.
	if ((u8)(log->head - log->tail) == logsize) {
		unsigned int idx = log->tail & (logsize - 1);
		if (log->need_free & (1 << idx))
			kfree(log->buffer[idx]);
		log->need_free &= (u8)~(1 << idx);
		log->buffer[idx] = NULL;
		log->tail++;
	}
	unsigned int idx = log->head & (logsize - 1);
	log->buffer[idx] = (char *)p;
	if (freeable)
		log->need_free |= (u8)(1 << idx);
	else
		log->need_free &= (u8)~(1 << idx);
	log->head++;
}

/* ---- the legacy context ---- */

#define LEGACY_OPTIONS_SIZE 4096

// Only individually collected options live in a buffer allocated here. Monolithic data belongs to
// the caller and is left alone.
static void legacy_context_free(struct fs_context *fc)
{
	struct legacy_options_context *ctx = (struct legacy_options_context *)fc->fs_private;
	if (ctx) {
		if (ctx->options_kind == LEGACY_OPTIONS_INDIVIDUAL)
			kfree(ctx->options);
		kfree(ctx);
	}
}

static int legacy_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	struct legacy_options_context *src_ctx = (struct legacy_options_context *)src_fc->fs_private;
	struct legacy_options_context *ctx =
		(struct legacy_options_context *)kmemdup(src_ctx, sizeof(*src_ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	if (ctx->options_kind == LEGACY_OPTIONS_INDIVIDUAL) {
		// The whole buffer is copied, not just the used part, so the duplicate can go on appending
		// up to the same limit.
		ctx->options = (char *)kmemdup(src_ctx->options, LEGACY_OPTIONS_SIZE, GFP_KERNEL);
		if (!ctx->options) {
			kfree(ctx);
			return -ENOMEM;
		}
	}
	// Stored only on success; on failure fs_private stays NULL and put_fs_context finds nothing to
	// free.
	fc->fs_private = ctx;
	return 0;
}

// Rebuilds an option string from single parameters, each preceded by a comma. "size=4k" and then
// "quiet" give ",size=4k,quiet", with options_len 8 and then 14.
static int legacy_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	struct legacy_options_context *ctx = (struct legacy_options_context *)fc->fs_private;
	size_t size = ctx->options_len, len = 0;

	if (strcmp(param->key, "source") == 0) {
		if (param->type != fs_value_is_string)
			return invalf(fc, "VFS: Legacy: Non-string source");
		if (fc->source)
			return invalf(fc, "VFS: Legacy: Multiple sources");
		fc->source = param->string;
		param->string = NULL;
		return 0;
	}
	// In monolithic mode options points at the caller's data, so appending would write into a
	// buffer this context does not own.
	if (ctx->options_kind == LEGACY_OPTIONS_MONOLITHIC)
		return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

	switch (param->type) {
	case fs_value_is_string:
		// The 1 is for '='. For "size=4k" len becomes 1 + 2 + 4 = 7, and the 2 added in the limit
		// check covers the leading comma and the final zero byte.
		len = 1 + param->size;
		[[fallthrough]];
	case fs_value_is_flag:
		len += strlen(param->key);
		break;
	default:
		return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
	}
	// Added up rather than subtracted: a full buffer leaves less than 2 bytes, and the
	// difference would wrap round and let any option through.
	if (size + len + 2 > LEGACY_OPTIONS_SIZE)
		return invalf(fc, "VFS: Legacy: Cumulative options too large");
	// The comma is the separator in the joined string, so one inside a key or value would be read
	// as the start of another option.
	if (strchr(param->key, ',') ||
	    (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
		return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
	if (!ctx->options) {
		ctx->options = (char *)kmalloc(LEGACY_OPTIONS_SIZE, GFP_KERNEL);
		if (!ctx->options)
			return -ENOMEM;
	}
	ctx->options[size++] = ',';
	len = strlen(param->key);
	memcpy(ctx->options + size, param->key, len);
	size += len;
	if (param->type == fs_value_is_string) {
		ctx->options[size++] = '=';
		memcpy(ctx->options + size, param->string, param->size);
		size += param->size;
	}
	ctx->options[size] = '\0';
	ctx->options_len = size;
	// Set only once the buffer exists, so LEGACY_OPTIONS_INDIVIDUAL implies a non-NULL options
	// pointer for the free and dup functions.
	ctx->options_kind = LEGACY_OPTIONS_INDIVIDUAL;
	return 0;
}

// Accepted once, and only before any individual option. The data is kept by pointer, not copied,
// so it must stay valid until the mount or remount has used it.
static int legacy_parse_whole(struct fs_context *fc, void *data)
{
	struct legacy_options_context *ctx = (struct legacy_options_context *)fc->fs_private;
	if (ctx->options_kind != LEGACY_OPTIONS_UNSET) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}
	ctx->options = (char *)data;
	ctx->options_kind = LEGACY_OPTIONS_MONOLITHIC;
	// Text options may hold the security modules' own; binary ones are the file system's.
	if (!data || (fc->fs_type->fs_flags & FS_BINARY_MOUNTDATA))
		return 0;
	return security_sb_eat_lsm_opts((char *)data, &fc->security);
}

static int legacy_get_tree_mount(struct fs_context *fc)
{
	struct legacy_options_context *ctx = (struct legacy_options_context *)fc->fs_private;
	struct dentry *root = fc->fs_type->mount(fc->fs_type, (int)fc->sb_flags, fc->source, ctx->options);
	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	BUG_ON(!root->d_sb);
	// The context takes over the root reference returned by the mount function; put_fs_context or
	// fc_drop_locked releases it.
	fc->root = root;
	return 0;
}

static int legacy_reconfigure_remount(struct fs_context *fc)
{
	struct legacy_options_context *ctx = (struct legacy_options_context *)fc->fs_private;
	struct super_block *sb = fc->root->d_sb;
	if (!sb->s_op->remount_fs)
		return 0;
	// The flags go by address, so the file system can change fc->sb_flags itself. A type without
	// remount_fs counts as success.
	return sb->s_op->remount_fs(sb, (int *)&fc->sb_flags, ctx ? ctx->options : NULL);
}

static const struct fs_context_operations legacy_fs_context_ops = {
	.free = legacy_context_free,
	.dup = legacy_context_dup,
	.parse_param = legacy_parse_one,
	.parse_monolithic = legacy_parse_whole,
	.get_tree = legacy_get_tree_mount,
	.reconfigure = legacy_reconfigure_remount,
};

// Used by fs_context_alloc for types without an init function. ops is set only after the
// allocation succeeds, so a failed context has no operations to call.
int legacy_context_init(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct legacy_options_context), GFP_KERNEL | __GFP_ACCOUNT);
	if (!fc->fs_private)
		return -ENOMEM;
	fc->ops = &legacy_fs_context_ops;
	return 0;
}
