#pragma once
// Readers and writers of the values that several documents share.

#include <nlohmann/json.hpp>

#include "connection_store/profile.hpp"
#include "json/records.hpp"

namespace connection_store::fields {

json::Failure read_protocol(const json::Value& v, Protocol& out);
json::Failure read_date_time(const json::Value& v, DateTime& out);
json::Failure read_profile_id(const json::Value& v, ProfileId& out);

// The pretty form (two-space indent) and one line feed; the error is the
// writer's message (a text that is not valid UTF-8).
runtime::Result<std::string, std::string> pretty(const nlohmann::ordered_json& doc);

}  // namespace connection_store::fields
