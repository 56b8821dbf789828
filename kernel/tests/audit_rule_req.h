// Rule requests for the audit tests, built field by field as a daemon packs them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <ombri/string.h>
#include <ombri/types.h>
#include <uapi/ombri/audit.h>

// A rule request with its strings, built field by field.
class RuleReq {
public:
	explicit RuleReq(u32 flags, u32 action = AUDIT_ALWAYS) : bytes_(sizeof(struct audit_rule_data))
	{
		rule()->flags = flags;
		rule()->action = action;
	}
	RuleReq &field(u32 type, u32 op, u32 value)
	{
		auto *r = rule();
		r->fields[r->field_count] = type;
		r->fieldflags[r->field_count] = op;
		r->values[r->field_count] = value;
		r->field_count++;
		return *this;
	}
	RuleReq &str(u32 type, const std::string &s, u32 op = AUDIT_EQUAL)
	{
		field(type, op, (u32)s.size());
		size_t at = bytes_.size();
		bytes_.resize(at + s.size());
		memcpy(&bytes_[at], s.data(), s.size());
		rule()->buflen += (u32)s.size();
		return *this;
	}
	RuleReq &syscall(unsigned int n)
	{
		rule()->mask[n / 32] |= 1U << (n % 32);
		return *this;
	}
	struct audit_rule_data *rule() { return reinterpret_cast<struct audit_rule_data *>(bytes_.data()); }
	size_t size() const { return bytes_.size(); }
	std::vector<char> bytes_;
};
