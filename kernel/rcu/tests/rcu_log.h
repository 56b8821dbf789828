// The kernel log written while a capture lives, one line per entry, without the host
// console's "[time][caller] " prefix.
#pragma once

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

class rcu_log {
public:
	rcu_log() { ::testing::internal::CaptureStderr(); }
	~rcu_log() { lines(); }
	const std::vector<std::string> &lines()
	{
		if (!done_) {
			std::string text = std::regex_replace(::testing::internal::GetCapturedStderr(),
							      std::regex(R"(^\[[ 0-9.]+\]\[ *[TC][0-9]+\] )",
									 std::regex::multiline),
							      "");
			std::istringstream in(text);
			for (std::string line; std::getline(in, line);)
				lines_.push_back(line);
			done_ = true;
		}
		return lines_;
	}
	bool has(const std::string &line) { return count(line) > 0; }
	int count(const std::string &line)
	{
		int n = 0;
		for (const std::string &l : lines())
			n += l == line;
		return n;
	}
	// Lines that begin with prefix, in order.
	std::vector<std::string> starting(const std::string &prefix)
	{
		std::vector<std::string> out;
		for (const std::string &l : lines())
			if (l.compare(0, prefix.size(), prefix) == 0)
				out.push_back(l);
		return out;
	}

private:
	bool done_ = false;
	std::vector<std::string> lines_;
};
