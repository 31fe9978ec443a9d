// The built-in tool catalogue: the definitions of the seven tools the host offers to the model
// (Read, Glob, Grep, TodoWrite, Write, Edit, Bash, in that order), each with its name, the
// description that tells the model how to use it, its risk (the word `risk_of` gives for the name;
// the host passes the permission manager's rating, so the tools need not know the permission
// rules) and a JSON Schema of its arguments.
//
// The descriptions are the contract between the tools and the model: the limits in them are the
// tools' own constants, so a changed limit changes its description. The schemas carry no
// maximum and no default (the descriptions state them) and are not checked against calls: each
// tool reads its own arguments.
//
// Built anew on every call; pure; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tools {

// The checklist limits the TodoWrite schema and description state.
inline constexpr size_t kTodoMaxItems = 50;

// The risk word of a tool name ("low", "medium" or "high").
using RiskOf = std::function<std::string(std::string_view tool_name)>;

// The JSON array of the seven definitions, each {description, name, parameters, risk}.
nlohmann::json builtin_tool_defs(const RiskOf& risk_of);

}  // namespace tools
