// A scratch directory for the files a suite makes with the real tools: made on first use
// under /tmp, removed with everything in it when the test binary exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_scratch {

inline const std::string &scratch_dir(const char *suite)
{
	struct dir {
		std::string path;
		explicit dir(const char *name)
		{
			std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
			if (!mkdtemp(tmpl.data()))
				std::abort();
			path = tmpl;
		}
		~dir()
		{
			std::error_code ec;
			std::filesystem::remove_all(path, ec);
		}
	};
	static dir d(suite);
	return d.path;
}

} // namespace test_scratch
