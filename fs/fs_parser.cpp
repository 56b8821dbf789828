// The table-driven parser of a file system's own mount parameters. Values come from
// whoever mounts: every one is checked against its spec, and a bad one is refused with a
// message, never trusted.
#include <ombri/fs_parser.h>
#include <ombri/fs.h>
#include <ombri/kstrtox.h>
#include <ombri/string.h>
#include <ombri/namei.h>
#include <ombri/path.h>

// Turns one mount parameter into a typed result by looking its key up in the file system's table
// of specs. fs_parse finds the spec, strips a "no" prefix if needed, checks in a first switch that
// the kind of value fits the spec, converts strings in a second switch, and returns the spec's
// option number. A bad value is reported through invalf, while an unknown key gives a bare
// -ENOPARAM. fs_lookup_param is a separate step that resolves a parameter to a path, optionally
// insisting on a block device.
static const struct constant_table bool_names[] = {
	{"0", false}, {"1", true}, {"false", false}, {"no", false}, {"true", true}, {"yes", true},
};

// The caller picks a not_found value that cannot occur in the table: fs_parse passes -1, because 0
// and 1 are real answers there.
int __lookup_constant(const struct constant_table *tbl, size_t tbl_size, const char *name, int not_found)
{
	for (size_t i = 0; i < tbl_size; i++)
		if (strcmp(name, tbl[i].name) == 0)
			return tbl[i].value;
	return not_found;
}

static const struct fs_parameter_spec *fs_lookup_key(const struct fs_parameter_description *desc, const char *name)
{
	// The table ends at the first entry without a name, and a description without a table matches
	// nothing.
	for (const struct fs_parameter_spec *p = desc->specs; p && p->name; p++)
		if (strcmp(p->name, name) == 0)
			return p;
	return NULL;
}

int fs_parse(struct fs_context *fc, const struct fs_parameter_description *desc, struct fs_parameter *param,
	     struct fs_parse_result *result)
{
	const struct fs_parameter_spec *p;
	const struct fs_parameter_enum *e;
	int ret = -ENOPARAM;

	result->has_value = !!param->string;
	result->negated = false;
	result->uint_64 = 0;

	// The exact key is tried first, so a spec whose own name begins with "no" wins over the
	// negation of another one.
	p = fs_lookup_key(desc, param->key);
	if (!p) {
		// "noKEY" negates KEY when KEY allows it, and only without a value
		if (result->has_value || strlen(param->key) < 3 || param->key[0] != 'n' || param->key[1] != 'o')
			return -ENOPARAM;
		p = fs_lookup_key(desc, param->key + 2);
		if (!p || !(p->flags & fs_param_neg_with_no))
			return -ENOPARAM;
		result->boolean = false;
		result->negated = true;
	}

	if (p->flags & fs_param_deprecated)
		warnf(fc, "%s: Deprecated parameter '%s'", desc->name, param->key);

	// A negated key has no value to check, so the result is boolean false whatever type the spec
	// has.
	if (result->negated)
		goto okay;

	switch (p->type) {
	case __fs_param_wasnt_defined:
		return -EINVAL;
	case fs_param_is_flag:
		// A string parameter without a string counts as a bare flag; one with a value is refused.
		if (param->type != fs_value_is_flag && (param->type != fs_value_is_string || result->has_value))
			return invalf(fc, "%s: Unexpected value for '%s'", desc->name, param->key);
		result->boolean = true;
		goto okay;
	case fs_param_is_bool:
		switch (param->type) {
		case fs_value_is_flag:
			result->boolean = true;
			goto okay;
		case fs_value_is_string:
			// An empty value means the same as the bare key: true.
			if (param->size == 0) {
				result->boolean = true;
				goto okay;
			}
			ret = __lookup_constant(bool_names, sizeof(bool_names) / sizeof(bool_names[0]), param->string, -1);
			if (ret < 0)
				goto bad_value;
			result->boolean = ret;
			goto okay;
		default:
			goto bad_value;
		}
	case fs_param_is_u32:
	case fs_param_is_u32_octal:
	case fs_param_is_u32_hex:
	case fs_param_is_s32:
	case fs_param_is_u64:
	case fs_param_is_enum:
	case fs_param_is_string:
		if (param->type != fs_value_is_string)
			goto bad_value;
		// With fs_param_v_optional the option number is returned with nothing converted, so the
		// handler has to look at has_value before using the result.
		if (!result->has_value) {
			if (p->flags & fs_param_v_optional)
				goto okay;
			goto bad_value;
		}
		break;
	case fs_param_is_blob:
		if (param->type != fs_value_is_blob)
			goto bad_value;
		goto okay;
	case fs_param_is_fd:
		switch (param->type) {
		case fs_value_is_string:
			if (!result->has_value)
				goto bad_value;
			ret = kstrtouint(param->string, 0, &result->uint_32);
			break;
		case fs_value_is_file:
			// For an open file the descriptor number travels in dirfd, where fsconfig_build_param
			// stored it.
			result->uint_32 = (unsigned int)param->dirfd;
			ret = 0;
			break;
		default:
			goto bad_value;
		}
		// A descriptor must fit a signed int: 2147483648 parses as an unsigned number but is
		// refused here.
		if (ret < 0 || result->uint_32 > 2147483647U)
			goto bad_value;
		goto okay;
	case fs_param_is_blockdev:
	case fs_param_is_path:
		goto okay;
	default:
		goto bad_value;
	}

	// a string value to convert
	switch (p->type) {
	case fs_param_is_u32:
		// Base 0 lets the prefix choose the base, so "0x10" gives 16 and "010" gives 8.
		ret = kstrtouint(param->string, 0, &result->uint_32);
		break;
	case fs_param_is_u32_octal:
		// Here the base is fixed: "755" gives 493 with or without a leading 0.
		ret = kstrtouint(param->string, 8, &result->uint_32);
		break;
	case fs_param_is_u32_hex:
		ret = kstrtouint(param->string, 16, &result->uint_32);
		break;
	case fs_param_is_s32:
		ret = kstrtoint(param->string, 0, &result->int_32);
		break;
	case fs_param_is_u64:
		ret = kstrtoull(param->string, 0, (unsigned long long *)&result->uint_64);
		break;
	case fs_param_is_enum:
		for (e = desc->enums; e && e->name[0]; e++) {
			// One enum table serves all options of the file system, so the option number has to
			// match as well as the name.
			if (e->opt == p->opt && strcmp(e->name, param->string) == 0) {
				result->uint_32 = e->value;
				goto okay;
			}
		}
		goto bad_value;
	case fs_param_is_string:
		goto okay;
	default:
		goto bad_value;
	}
	if (ret < 0)
		goto bad_value;
okay:
	return p->opt;

bad_value:
	return invalf(fc, "%s: Bad value for '%s'", desc->name, param->key);
}

int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev, struct path *path)
{
	struct filename *f;
	unsigned int flags = 0;
	bool put_f = false;
	int ret;

	switch (param->type) {
	case fs_value_is_string:
		// A string has no filename object yet. The one made here belongs to this function, and
		// put_f remembers to drop it.
		f = getname_kernel(param->string);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		put_f = true;
		break;
	case fs_value_is_filename_empty:
		flags = LOOKUP_EMPTY;
		[[fallthrough]];
	case fs_value_is_filename:
		f = param->name;
		break;
	default:
		return invalf(fc, "%s: not usable as path", param->key);
	}

	// The lookup consumes a reference to the name; the caller's stays with the parameter.
	f->refcnt++;
	ret = filename_lookup(param->dirfd, f, flags, path, NULL);
	if (ret < 0) {
		errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
		goto out;
	}
	if (want_bdev && !S_ISBLK(d_backing_inode(path->dentry)->i_mode)) {
		// The path is released and cleared, so after -ENOTBLK the caller holds no reference and
		// sees no stale pointers.
		path_put(path);
		path->dentry = NULL;
		path->mnt = NULL;
		errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
		ret = -ENOTBLK;
	}
out:
	if (put_f)
		putname(f);
	return ret;
}
