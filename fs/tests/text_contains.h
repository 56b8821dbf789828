// For in-kernel suites: whether a NUL-terminated text holds a string; the image's library
// has no strstr.
#pragma once

#include <ombri/string.h>

inline bool text_contains(const char *text, const char *what)
{
	size_t n = strlen(what);
	for (; *text; text++)
		if (!strncmp(text, what, n))
			return true;
	return false;
}
