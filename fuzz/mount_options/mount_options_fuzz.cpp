// Mount options as whoever mounts writes them: a comma-separated text handed to a type
// with a parameter table of its own (generic splitting, superblock-flag words, fs_parse),
// or to a type with an old-style mount entry (the legacy context, as one text or as one
// parameter per piece), or to SEOmbri's eater of its context options (quoted values, commas,
// empty values, repeated and unknown options). The first byte chooses; the rest is the text.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/fs_parser.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../../security/seombri/objsec.h"

namespace {

enum { Opt_acl, Opt_mode, Opt_uid, Opt_size, Opt_kind, Opt_name, Opt_bool, Opt_fd, Opt_flag };

const struct fs_parameter_spec specs[] = {
	fsparam_flag_no("acl", Opt_acl), fsparam_u32oct("mode", Opt_mode), fsparam_u32("uid", Opt_uid),
	fsparam_u64("size", Opt_size),   fsparam_enum("kind", Opt_kind),    fsparam_string("name", Opt_name),
	fsparam_bool("bool", Opt_bool),  fsparam_fd("fd", Opt_fd),          fsparam_flag("flag", Opt_flag),
	{},
};
const struct fs_parameter_enum enums[] = {{Opt_kind, "small", 1}, {Opt_kind, "large", 2}, {}};
const struct fs_parameter_description desc = {"fuzzfs", specs, enums};

int table_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct fs_parse_result result;
	int opt = fs_parse(fc, &desc, param, &result);
	FUZZ_CHECK(opt == -ENOPARAM || opt == -EINVAL || (opt >= 0 && opt <= Opt_flag));
	if (opt == Opt_name && param->string) {
		// takes the string, as a file system that keeps it does
		kfree(fc->fs_private);
		fc->fs_private = param->string;
		param->string = NULL;
	}
	return opt < 0 ? opt : 0;
}
void table_free(struct fs_context *fc) { kfree(fc->fs_private); }
int no_tree(struct fs_context *) { return -ENODEV; }
const struct fs_context_operations table_ops = {
	.free = table_free,
	.parse_param = table_parse_param,
	.get_tree = no_tree,
};
int table_init(struct fs_context *fc)
{
	fc->ops = &table_ops;
	return 0;
}
struct file_system_type table_type = {.name = "fuzzfs", .init_fs_context = table_init, .kill_sb = kill_anon_super};

struct dentry *legacy_mount(struct file_system_type *, int, const char *, void *) { return (struct dentry *)ERR_PTR(-ENODEV); }
struct file_system_type legacy_type = {.name = "fuzzlegacy", .mount = legacy_mount, .kill_sb = kill_anon_super};

constexpr unsigned int settable = SB_DIRSYNC | SB_LAZYTIME | SB_MANDLOCK | SB_POSIXACL | SB_RDONLY | SB_SYNCHRONOUS |
				  SB_SILENT;

void check_flags(struct fs_context *fc, unsigned int start)
{
	// only the flag words change flags, and each one also names its bit in the mask
	FUZZ_CHECK((fc->sb_flags & ~settable) == (start & ~settable));
	FUZZ_CHECK((fc->sb_flags_mask & ~settable) == 0);
	FUZZ_CHECK(((fc->sb_flags ^ start) & ~fc->sb_flags_mask) == 0);
}

void check_legacy(struct fs_context *fc)
{
	auto *ctx = static_cast<struct legacy_options_context *>(fc->fs_private);
	if (ctx->options_kind != LEGACY_OPTIONS_INDIVIDUAL)
		return;
	FUZZ_CHECK(ctx->options_len < 4096);
	FUZZ_CHECK(ctx->options[0] == ',');
	FUZZ_CHECK(ctx->options[ctx->options_len] == '\0');
	FUZZ_CHECK(strlen(ctx->options) == ctx->options_len);
}

// One parameter per comma-separated piece, split at its first '='.
void individually(struct fs_context *fc, char *text)
{
	for (char *p = text; p;) {
		char *comma = strchr(p, ',');
		if (comma)
			*comma = 0;
		char *eq = strchr(p, '=');
		int ret;
		if (eq) {
			*eq = 0;
			ret = vfs_parse_fs_string(fc, p, eq + 1, strlen(eq + 1));
		} else {
			ret = vfs_parse_fs_string(fc, p, nullptr, 0);
		}
		FUZZ_CHECK(ret == 0 || ret == -EINVAL || ret == -ENOMEM);
		p = comma ? comma + 1 : nullptr;
	}
}

// The options SEOmbri takes out of a text: what is left is the text without them, each
// taken value is a piece of the text, and a refusal leaves no record behind.
void eat_seombri_options(char *text, size_t len)
{
	char *orig = (char *)kmemdup_nul(text, len, GFP_KERNEL);
	FUZZ_CHECK(orig != nullptr);
	void *opts = nullptr;
	int ret = seombri_sb_eat_lsm_opts(text, &opts);
	FUZZ_CHECK(ret == 0 || ret == -EINVAL || ret == -ENOMEM);
	if (ret) {
		FUZZ_CHECK(opts == nullptr);
	} else {
		FUZZ_CHECK(strlen(text) <= len);
		// What is kept keeps its order: a subsequence of the original.
		const char *o = orig;
		for (const char *k = text; *k; k++) {
			while (*o && *o != *k)
				o++;
			FUZZ_CHECK(*o == *k);
			o++;
		}
		auto *m = (struct seombri_mount_opts *)opts;
		if (m)
			for (const char *v : {m->fscontext, m->context, m->rootcontext, m->defcontext})
				FUZZ_CHECK(!v || (strlen(v) <= len && !strchr(v, '"')));
		seombri_free_mnt_opts(opts);
	}
	kfree(orig);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384)
		return -1;
	const uint8_t which = data[0];
	fuzz::heap_watch watch;
	if (which & 0x40) {
		{
			fuzz::text_input text(data + 1, size - 1);
			eat_seombri_options(text.str(), text.len());
		}
		watch.check();
		return 0;
	}
	{
		fuzz::text_input text(data + 1, size - 1);
		unsigned int start = (which & 0x80) ? SB_SILENT | SB_RDONLY : 0;
		struct fs_context *fc = fs_context_for_mount((which & 1) ? &legacy_type : &table_type, start);
		FUZZ_CHECK(!IS_ERR(fc));
		switch ((which >> 1) % 3) {
		case 0: {
			int ret = parse_monolithic_data(fc, text.str());
			FUZZ_CHECK(ret == 0 || ret == -EINVAL || ret == -ENOMEM);
			break;
		}
		case 1:
			individually(fc, text.str());
			break;
		default: {
			// a whole text after single parameters: refused by the legacy context
			individually(fc, text.str());
			char more[] = "ro,sync";
			int ret = parse_monolithic_data(fc, more);
			FUZZ_CHECK(ret == 0 || ret == -EINVAL);
			break;
		}
		}
		if (which & 1)
			check_legacy(fc);
		else
			check_flags(fc, start);
		put_fs_context(fc);
	}
	watch.check();
	return 0;
}
