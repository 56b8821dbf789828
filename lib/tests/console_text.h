/* Host tests that capture the console read its text without the per-line prefixes. */
#ifndef LIB_TESTS_CONSOLE_TEXT_H
#define LIB_TESTS_CONSOLE_TEXT_H

#include <string>

namespace console_text {

// The console puts a time and caller prefix before every line; the tests read the text.
inline std::string without_prefixes(const std::string &out)
{
	std::string r;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t end = out.find('\n', pos);
		std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
		while (line.size() && line[0] == '[') {
			size_t close = line.find("] ");
			size_t close2 = line.find(']');
			if (close2 == std::string::npos)
				break;
			line = line.substr(close2 + 1);
			if (close == close2 && line.size() && line[0] == ' ')
				line = line.substr(1);
		}
		r += line;
		if (end == std::string::npos)
			break;
		pos = end + 1;
	}
	return r;
}
} // namespace console_text

#endif
