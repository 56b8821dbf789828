// Mount contexts made in the kernel: the superblock-flag words, the generic and legacy
// option strings, and the table-driven parser of a file system's own keys.
#include "vfs_fixture.h"

#include <ombri/fs_parser.h>
#include <ombri/namei.h>
#include <ombri/path.h>

using namespace vfs_test;

namespace {

// fs_parse returns the number of the spec that matched, so these values double as its return
// codes. Opt_acl is 0, which makes 0 a match as well: success is tested as ret >= 0.
enum { Opt_acl, Opt_mode, Opt_uid, Opt_size, Opt_flag, Opt_bool, Opt_kind, Opt_name, Opt_fd, Opt_old };

// The empty last entry ends the table. Only "acl" is declared with a "no" form, so "noacl" matches
// and "nomode" does not.
const struct fs_parameter_spec test_specs[] = {
	fsparam_flag_no("acl", Opt_acl),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_u32("uid", Opt_uid),
	fsparam_u64("size", Opt_size),
	fsparam_flag("flag", Opt_flag),
	fsparam_bool("bool", Opt_bool),
	fsparam_enum("kind", Opt_kind),
	__fsparam(fs_param_is_string, "name", Opt_name, fs_param_v_optional),
	fsparam_fd("fd", Opt_fd),
	__fsparam(fs_param_is_flag, "old", Opt_old, fs_param_deprecated),
	{},
};
// Rows belong to a key through its option number: "kind=large" finds the row with Opt_kind and
// "large" and yields 2. An empty row ends this table too.
const struct fs_parameter_enum test_enums[] = {
	{Opt_kind, "small", 1},
	{Opt_kind, "large", 2},
	{},
};
const struct fs_parameter_description test_desc = {"testfs", test_specs, test_enums};

// What one fs_parse call left behind. The value in r counts only when ret is not negative.
struct parsed {
	int ret;
	fs_parse_result r;
	std::string log;
};

// A null value makes a bare flag, while "" stays a string of size 0; the "bool" cases depend on
// that difference. The cast only satisfies the non-const field.
parsed parse(struct fs_context *fc, const char *key, const char *value)
{
	parsed p{};
	struct fs_parameter param = {};
	param.key = key;
	param.type = value ? fs_value_is_string : fs_value_is_flag;
	param.string = value ? const_cast<char *>(value) : nullptr;
	param.size = value ? strlen(value) : 0;
	p.log = captured([&] { p.ret = fs_parse(fc, &test_desc, &param, &p.r); });
	return p;
}

TEST(FsParse, KeysAndValuesAgainstTheirSpecs)
{
	run_in_task([] {
		// The keys come from test_desc, not from the context's own type, so messages start with
		// "testfs" and not "libtest".
		struct fs_context *fc = fs_context_for_mount(&libtest_fs_type, 0);
		// The text stops before the key, so one prefix serves each of the bad-value cases.
		const char *bad = "testfs: Bad value for '";
		// value_out and negated are compared only when ret is not negative. Numbers sit on the
		// edges: "17" in octal is 1 * 8 + 7 = 15 and "8" is no octal digit; uid takes 2^32 - 1 and
		// refuses 2^32; fd stops at 2^31 - 1.
		struct {
			const char *key, *value;
			int ret;
			u64 value_out;
			bool negated;
			const char *message;
		} cases[] = {
			{"acl", nullptr, Opt_acl, 1, false, nullptr},
			{"noacl", nullptr, Opt_acl, 0, true, nullptr},
			{"noacl", "1", -ENOPARAM, 0, false, nullptr}, // the "no" form takes no value
			{"nomode", nullptr, -ENOPARAM, 0, false, nullptr}, // mode is not negatable
			{"no", nullptr, -ENOPARAM, 0, false, nullptr},
			{"unknown", "x", -ENOPARAM, 0, false, nullptr},
			{"mode", "17", Opt_mode, 15, false, nullptr},
			{"mode", "8", -EINVAL, 0, false, bad},
			{"uid", "0x10", Opt_uid, 16, false, nullptr},
			{"uid", "4294967295", Opt_uid, 4294967295u, false, nullptr},
			{"uid", "4294967296", -EINVAL, 0, false, bad},
			{"uid", nullptr, -EINVAL, 0, false, bad},
			{"size", "18446744073709551615", Opt_size, ~0ULL, false, nullptr},
			{"flag", nullptr, Opt_flag, 1, false, nullptr},
			{"flag", "x", -EINVAL, 0, false, "testfs: Unexpected value for 'flag'"},
			{"bool", "yes", Opt_bool, 1, false, nullptr},
			{"bool", "0", Opt_bool, 0, false, nullptr},
			{"bool", "", Opt_bool, 1, false, nullptr},
			{"bool", "maybe", -EINVAL, 0, false, bad},
			{"kind", "large", Opt_kind, 2, false, nullptr},
			{"kind", "medium", -EINVAL, 0, false, bad},
			{"name", nullptr, -EINVAL, 0, false, bad}, // a flag is no string
			{"fd", "2147483647", Opt_fd, 2147483647, false, nullptr},
			{"fd", "2147483648", -EINVAL, 0, false, bad},
			{"old", nullptr, Opt_old, 1, false, "testfs: Deprecated parameter 'old'"},
		};
		for (auto &c : cases) {
			parsed p = parse(fc, c.key, c.value);
			std::string what = std::string(c.key) + "=" + (c.value ? c.value : "(none)");
			EXPECT_EQ(p.ret, c.ret) << what;
			if (c.ret >= 0) {
				EXPECT_EQ(p.r.negated, c.negated) << what;
				// The value has to be read from the field its type fills: 64 bits for "size", the
				// boolean for flags and bools, 32 bits for the rest. Keys are compared as
				// std::string, by text and not by pointer, and "noacl" is listed because c.key is
				// the word as given.
				u64 got = c.key == std::string("size") ? p.r.uint_64 :
					  (c.key == std::string("acl") || c.key == std::string("noacl") ||
					   c.key == std::string("flag") || c.key == std::string("bool") ||
					   c.key == std::string("old")) ?
									  p.r.boolean :
									  p.r.uint_32;
				EXPECT_EQ(got, c.value_out) << what;
			}
			// A null message demands silence. That covers -ENOPARAM, where an unknown key is
			// reported by the return code alone.
			if (c.message)
				EXPECT_NE(p.log.find(c.message), std::string::npos) << what << ": " << p.log;
			else
				EXPECT_EQ(p.log, "") << what;
		}
		put_fs_context(fc);
	});
}

TEST(FsContext, SuperblockFlagWordsAndRefusedMountWords)
{
	run_in_task([] {
		// The context starts with SB_SILENT so that the word "silent" below has a bit to clear.
		struct fs_context *fc = fs_context_for_mount(&libtest_fs_type, SB_SILENT);
		EXPECT_EQ(vfs_parse_fs_string(fc, "ro", nullptr, 0), 0);
		EXPECT_EQ(fc->sb_flags & SB_RDONLY, (unsigned)SB_RDONLY);
		EXPECT_EQ(fc->sb_flags_mask & SB_RDONLY, (unsigned)SB_RDONLY);
		EXPECT_EQ(vfs_parse_fs_string(fc, "rw", nullptr, 0), 0);
		EXPECT_EQ(fc->sb_flags & SB_RDONLY, 0u);
		// The mask records that an option decided the bit, whichever way, so "rw" clears the flag
		// but leaves the mask set.
		EXPECT_EQ(fc->sb_flags_mask & SB_RDONLY, (unsigned)SB_RDONLY);
		EXPECT_EQ(vfs_parse_fs_string(fc, "silent", nullptr, 0), 0);
		EXPECT_EQ(fc->sb_flags & SB_SILENT, 0u);
		// A per-mount word is refused without a message, unlike the unknown key after it.
		std::string log = captured([&] { EXPECT_EQ(vfs_parse_fs_string(fc, "nosuid", nullptr, 0), -EINVAL); });
		EXPECT_EQ(log, "");
		log = captured([&] { EXPECT_EQ(vfs_parse_fs_string(fc, "bogus", "1", 1), -EINVAL); });
		EXPECT_NE(log.find("libtest: Unknown parameter 'bogus'\n"), std::string::npos) << log;
		EXPECT_EQ(vfs_parse_fs_string(fc, "source", "dev0", 4), 0);
		EXPECT_EQ(std::string(fc->source), "dev0");
		log = captured([&] { EXPECT_EQ(vfs_parse_fs_string(fc, "source", "dev1", 4), -EINVAL); });
		EXPECT_NE(log.find("VFS: Multiple sources\n"), std::string::npos) << log;

		// A writable array, since the parser cuts the text up in place. The empty piece and the
		// one without a key are passed over; "source2" is unknown and ends the parse with -EINVAL,
		// but the flags set before it stay.
		char opts[] = "sync,,=skipped,dirsync,source2";
		log = captured([&] { EXPECT_EQ(generic_parse_monolithic(fc, opts), -EINVAL); });
		EXPECT_EQ(fc->sb_flags & (SB_SYNCHRONOUS | SB_DIRSYNC), (unsigned)(SB_SYNCHRONOUS | SB_DIRSYNC));
		put_fs_context(fc);
	});
}

// A type with only an old-style mount entry gets the legacy context: its options are
// gathered into one text.
struct dentry *legacy_mount(struct file_system_type *, int, const char *, void *) { return (struct dentry *)ERR_PTR(-ENODEV); }
// The test only gathers options and never asks for a tree, so the -ENODEV of legacy_mount does not
// come into play.
struct file_system_type legacy_type = {.name = "legacyfs", .mount = legacy_mount, .kill_sb = kill_anon_super};

TEST(FsContext, LegacyOptionTextAndItsLimits)
{
	run_in_task([] {
		struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
		auto *ctx = static_cast<struct legacy_options_context *>(fc->fs_private);
		EXPECT_EQ(vfs_parse_fs_string(fc, "a", nullptr, 0), 0);
		EXPECT_EQ(vfs_parse_fs_string(fc, "b", "c", 1), 0);
		// Each option brings its own comma, the first included: ",a" is 2 bytes and ",b=c" is 4.
		EXPECT_EQ(std::string(ctx->options), ",a,b=c");
		// A comma inside a value would read as a new option in the joined text. The refusal adds
		// nothing, and the sizes below count on the text still being 6 bytes long.
		std::string log = captured([&] { EXPECT_EQ(vfs_parse_fs_string(fc, "d", "e,f", 3), -EINVAL); });
		EXPECT_NE(log.find("VFS: Legacy: Option 'd' contained comma\n"), std::string::npos) << log;

		// Used so far: 6 bytes. An option fits while the text with its comma and the NUL
		// stays within 4096 bytes.
		std::string value(4096 - 6 - 4 + 1, 'v'); // ",k=", the value and the NUL: one too many
		// The value has 4087 bytes: 6 + 3 + 4087 + 1 = 4097. One byte less makes exactly 4096.
		log = captured([&] { EXPECT_EQ(vfs_parse_fs_string(fc, "k", value.c_str(), value.size()), -EINVAL); });
		EXPECT_NE(log.find("VFS: Legacy: Cumulative options too large\n"), std::string::npos) << log;
		value.pop_back();
		EXPECT_EQ(vfs_parse_fs_string(fc, "k", value.c_str(), value.size()), 0);
		// The length leaves out the NUL, which takes the last byte at index 4095.
		EXPECT_EQ(ctx->options_len, 4095u);
		EXPECT_EQ(ctx->options[4095], '\0');
		// The buffer is full: even the shortest option is refused (a check by subtraction
		// would wrap round here and write past the buffer).
		log = captured([&] { EXPECT_EQ(vfs_parse_fs_string(fc, "z", nullptr, 0), -EINVAL); });
		EXPECT_NE(log.find("VFS: Legacy: Cumulative options too large\n"), std::string::npos) << log;
		put_fs_context(fc);

		fc = fs_context_for_mount(&legacy_type, 0);
		ctx = static_cast<struct legacy_options_context *>(fc->fs_private);
		std::string whole(4092, 'w'); // alone in the buffer: ",k=", 4092 bytes and the NUL
		EXPECT_EQ(vfs_parse_fs_string(fc, "k", whole.c_str(), whole.size()), 0);
		// Once an option has been given by key, even a null data page is refused.
		log = captured([&] { EXPECT_EQ(parse_monolithic_data(fc, nullptr), -EINVAL); });
		EXPECT_NE(log.find("fs_context: VFS: Can't mix monolithic and individual options\n"), std::string::npos);
		put_fs_context(fc);
	});
}

} // namespace

namespace {

TEST(FsContext, PathParametersAreLookedUp)
{
	run_in_task([] {
		struct fs_context *fc = fs_context_for_mount(&libtest_fs_type, 0);
		struct fs_parameter param = {};
		param.key = "dev";
		param.type = fs_value_is_string;
		param.string = const_cast<char *>("/");
		param.size = 1;
		param.dirfd = AT_FDCWD;
		struct path path = {};
		EXPECT_EQ(fs_lookup_param(fc, &param, false, &path), 0);
		EXPECT_NE(path.dentry, nullptr);
		EXPECT_TRUE(d_is_dir(path.dentry));
		// A successful lookup hands its references to the caller, so they are dropped before path
		// is used again.
		path_put(&path);

		std::string log = captured([&] { EXPECT_EQ(fs_lookup_param(fc, &param, true, &path), -ENOTBLK); });
		EXPECT_NE(log.find("dev: Non-blockdev passed as '/'\n"), std::string::npos) << log;
		// After the refusal path is empty, so there is nothing to put.
		EXPECT_EQ(path.dentry, nullptr);

		param.string = const_cast<char *>("/no/such/thing");
		log = captured([&] { EXPECT_EQ(fs_lookup_param(fc, &param, false, &path), -ENOENT); });
		EXPECT_NE(log.find("dev: Lookup failure for '/no/such/thing'\n"), std::string::npos) << log;

		// The string is still set; the type alone rules the parameter out as a path.
		param.type = fs_value_is_flag;
		log = captured([&] { EXPECT_EQ(fs_lookup_param(fc, &param, false, &path), -EINVAL); });
		EXPECT_NE(log.find("dev: not usable as path\n"), std::string::npos) << log;
		put_fs_context(fc);
	});
}

} // namespace
