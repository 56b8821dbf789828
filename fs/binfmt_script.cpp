// The script format: a file whose first line is "#!" and an interpreter runs that
// interpreter, with at most one argument from the line, the script's path and the
// arguments given to exec after the first.
#include <ombri/binfmt_script.h>
#include <ombri/binfmts.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/string.h>

namespace {

bool spacetab(char c) { return c == ' ' || c == '\t'; }

// The first byte in [first, last] that is not a blank, or nullptr.
char *next_non_spacetab(char *first, char *last)
{
	for (; first <= last; first++)
		if (!spacetab(*first))
			return first;
	return nullptr;
}

// The first blank or NUL in [first, last], or nullptr.
char *next_terminator(char *first, char *last)
{
	for (; first <= last; first++)
		if (spacetab(*first) || !*first)
			return first;
	return nullptr;
}

} // namespace

int script_exec_parse_line(char *buf, const char **interp, const char **arg)
{
	char *buf_end = buf + BINPRM_BUF_SIZE - 1;
	char *cp = static_cast<char *>(memchr(buf, '\n', BINPRM_BUF_SIZE));
	if (!cp) {
		// No line end in the header: the interpreter's path must end inside it, or it
		// would run a truncated name.
		char *ic = next_non_spacetab(buf + 2, buf_end);
		if (!ic)
			return -ENOEXEC;
		if (!next_terminator(ic, buf_end))
			return -ENOEXEC;
		cp = buf_end;
	}
	*cp = '\0';
	while (cp > buf) {
		cp--;
		if (spacetab(*cp))
			*cp = '\0';
		else
			break;
	}
	for (cp = buf + 2; spacetab(*cp); cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC;
	*interp = cp;
	*arg = nullptr;
	for (; *cp && !spacetab(*cp); cp++)
		;
	while (spacetab(*cp))
		*cp++ = '\0';
	if (*cp)
		*arg = cp;
	return 0;
}

int script_exec_load(struct ombri_binprm *bprm)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	// The script itself is not run: from here the search has no file of its own until
	// the interpreter is opened, and a failure below must end it.
	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	const char *i_name, *i_arg;
	int retval = script_exec_parse_line(bprm->buf, &i_name, &i_arg);
	if (retval)
		return retval;

	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		retval = copy_strings_kernel(1, &i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	retval = copy_strings_kernel(1, &i_name, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(i_name, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(i_name);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm);
}

struct ombri_binfmt script_exec_format = {
	.load_binary = script_exec_load,
};

int script_exec_init(void)
{
	register_binfmt(&script_exec_format);
	return 0;
}
core_initcall(script_exec_init);
