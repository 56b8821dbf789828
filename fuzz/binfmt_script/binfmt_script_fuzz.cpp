// A script's first line, as the script format splits it: the input is the file's head
// behind its "#!", in a header buffer of exactly its size (zero-padded, as exec reads it).
// The split may only succeed or refuse with -ENOEXEC; on success the interpreter is a word
// of the header without blanks, and the argument, if any, lies in the header and does not
// start with a blank (it may end with one when a NUL inside the line ends it early).
#include <cstdlib>
#include <cstring>
#include <sys/time.h> // before the kernel headers, whose time types name its timer kinds

#include "fuzz_kernel.h"

#include <ombri/binfmt_script.h>
#include <ombri/binfmts.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The string lies in [buf, buf + BINPRM_BUF_SIZE) with its NUL.
bool inside(const char *buf, const char *s)
{
	return s >= buf && s < buf + BINPRM_BUF_SIZE && memchr(s, 0, (size_t)(buf + BINPRM_BUF_SIZE - s));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > BINPRM_BUF_SIZE - 2)
		return -1;
	char *buf = static_cast<char *>(calloc(1, BINPRM_BUF_SIZE));
	buf[0] = '#';
	buf[1] = '!';
	memcpy(buf + 2, data, size);
	const char *interp = nullptr, *arg = nullptr;
	int r = script_exec_parse_line(buf, &interp, &arg);
	FUZZ_CHECK_MSG(r == 0 || r == -ENOEXEC, "result %d", r);
	if (r == 0) {
		FUZZ_CHECK(inside(buf, interp));
		FUZZ_CHECK(interp[0]);
		for (const char *c = interp; *c; c++)
			FUZZ_CHECK(!blank(*c) && *c != '\n');
		if (arg) {
			FUZZ_CHECK(inside(buf, arg));
			size_t n = strlen(arg);
			FUZZ_CHECK(n && !blank(arg[0]));
			FUZZ_CHECK(!memchr(arg, '\n', n));
		}
	}
	free(buf);
	return 0;
}
