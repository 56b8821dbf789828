// The kernel log as text for host tests: every record since the last log_reset_for_test,
// one line each.
#pragma once

#include <string>

#include "../internal.h"

inline std::string kernel_log_text()
{
	std::string all;
	struct log_cursor c = log_oldest;
	while (c.seq != log_next.seq) {
		const struct log_record *r = log_record_at(c.idx);
		all.append(log_record_text(r), r->text_size);
		all += '\n';
		log_cursor_advance(&c);
	}
	return all;
}
