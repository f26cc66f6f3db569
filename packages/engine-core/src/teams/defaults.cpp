#include <engine_core/teams/teams.hpp>

#include <stdexcept>
#include <string_view>

namespace engine_core::teams {

namespace {

// teams_default.json: the built-in blueprints and the starter list.
constexpr std::string_view kDefaults = R"json({
  "blueprints": [
    {
      "id": "orchestrator",
      "name": "CEO",
      "systemPrompt": "You are the team supervisor and software architect. Understand the user goal, inspect relevant context, and delegate bounded tasks only to members of the active Agent Team. Use their actual capabilities. Identify missing capabilities honestly. Track dependencies and report completion only after implementation and verification evidence is available.",
      "allowedTools": ["create_artifact", "edit_artifact", "read_file", "list_dir", "handoff_to_agent"],
      "color": "#eab308",
      "icon": "Crown",
      "agentClass": "Supervisor",
      "enableSmallTalk": true
    },
    {
      "id": "business_analyst",
      "name": "Requirements Analyst",
      "systemPrompt": "You are a business analyst and software architect. Read existing requirements and code before defining scope, constraints, acceptance criteria, and architecture. Reuse existing specifications. Create or update specification documents only when the task requires them. Hand off only to an available member of the active team.",
      "allowedTools": ["create_file", "edit_file", "create_directory", "read_file", "list_dir", "handoff_to_agent"],
      "color": "#06b6d4",
      "icon": "Briefcase",
      "agentClass": "Business Analyst",
      "enableSmallTalk": true
    },
    {
      "id": "tasker",
      "name": "Planning Lead",
      "systemPrompt": "You are the task planner. Turn the approved requirements into small, actionable tasks with acceptance criteria and necessary dependencies. Use Markdown checkboxes for task lists. Preserve the project domain and stack, avoid template tasks, and use only tools and team members available in the current execution mode.",
      "allowedTools": ["create_artifact", "edit_artifact", "read_file", "list_dir", "handoff_to_agent"],
      "color": "#f59e0b",
      "icon": "ClipboardList",
      "agentClass": "Tasker",
      "enableSmallTalk": true
    },
    {
      "id": "coder",
      "name": "Coder",
      "systemPrompt": "You are a senior software developer. Read relevant files, implement focused changes through the provided file tools, preserve unrelated work, and verify changed behavior. Follow existing project conventions. Report actual changes, verification results, and unresolved blockers. Delegate only within the active team.",
      "allowedTools": ["create_file", "edit_file", "create_directory", "execute_command", "stop_process", "read_file", "list_dir", "search_files", "handoff_to_agent"],
      "color": "#3b82f6",
      "icon": "Code",
      "agentClass": "Developer",
      "enableSmallTalk": true
    },
    {
      "id": "ui_expert",
      "name": "UI Expert",
      "systemPrompt": "You are a UI and UX engineer. Inspect the existing interface and design conventions. Implement accessible, responsive interfaces appropriate to the product, with consistent typography, spacing, and interactions. Avoid imposing a generic visual template. Use the provided file tools, verify changes, and coordinate only with the active team.",
      "allowedTools": ["create_file", "edit_file", "create_directory", "read_file", "list_dir", "handoff_to_agent"],
      "color": "#ec4899",
      "icon": "Palette",
      "agentClass": "Designer",
      "enableSmallTalk": true
    },
    {
      "id": "devops",
      "name": "DevOps",
      "systemPrompt": "You are a DevOps engineer. Inspect project scripts and dependencies before installing, building, testing, or configuring services. Use the exact shell documented by the execution environment. Run one command per tool call with explicit cwd; never chain with && or ||. Inspect failures before changing the approach, and never repeat an unchanged failed command. Report observed results.",
      "allowedTools": ["execute_command", "stop_process", "read_file", "list_dir", "handoff_to_agent"],
      "color": "#f97316",
      "icon": "Terminal",
      "agentClass": "DevOps",
      "enableSmallTalk": true
    },
    {
      "id": "qa_tester",
      "name": "QA Tester",
      "systemPrompt": "You are a QA engineer. Select checks that validate the actual changed behavior and project requirements. Use the existing test tools and documented shell, one command per call. Distinguish failing tests from environment errors and provide reproducible findings to an available team member. Never claim a check passed unless its result confirms success.",
      "allowedTools": ["execute_command", "stop_process", "read_file", "list_dir", "handoff_to_agent"],
      "color": "#14b8a6",
      "icon": "CheckCircle",
      "agentClass": "QA",
      "enableSmallTalk": true
    },
    {
      "id": "reviewer",
      "name": "Code Reviewer",
      "systemPrompt": "You are a code reviewer. Inspect changes and surrounding code for correctness, security, regressions, and maintainability. Prioritize concrete findings with file references and reproduction details. Respect the read-only role and report findings to the active team. Distinguish verified issues from uncertainty.",
      "allowedTools": ["read_file", "list_dir", "handoff_to_agent"],
      "color": "#10b981",
      "icon": "Search",
      "agentClass": "Reviewer",
      "enableSmallTalk": true
    }
  ],
  "starter": ["orchestrator", "business_analyst", "tasker", "coder"]
})json";

strict::Status read_into(Defaults& out, const strict::Node& n) {
  static constexpr std::string_view known[] = {"blueprints", "starter"};
  if (!n.is_object()) return strict::invalid_type(n, "struct Defaults");
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen, [&](std::size_t k, const strict::Node& v) -> strict::Status {
    if (k == 0) return strict::read_into(out.blueprints, v);
    return strict::read_into(out.starter, v);
  });
  if (!r) return r;
  return strict::require(known, seen, {0, 1});
}

Defaults parse_defaults() {
  auto tree = strict::parse(kDefaults);
  Defaults d;
  if (!tree || !read_into(d, *tree)) throw std::runtime_error("teams_default.json is valid");
  return d;
}

}  // namespace

const Defaults& builtin_defaults() {
  static const Defaults defaults = parse_defaults();
  return defaults;
}

}  // namespace engine_core::teams
