// What the sandbox keeps from a confined command, and why: one line a name. The shell's sandbox
// (sandbox_policy.h) and the file tools (confinement.h) both read this table, and the sandbox's
// documentation (docs/sandbox.md, "What the sandbox protects") shows it as it stands here: a test
// compares the two.
//
// A name is protected because a program run later outside the sandbox obeys it (git, the user's
// editor, a hook manager, the user's shell and desktop session, the agent itself), or because it
// holds a secret. How:
//   - hidden: absent or empty to the command, at every confined level; the file tools ask before
//     reading or writing it;
//   - read-only: where it lies beneath a folder the command may write, bound read-only over
//     itself (the folders above it pinned as mount points, so that none can be renamed); the
//     file tools ask before writing it, in every permission mode, and never from a grant for the
//     session; plan and goal sessions deny it. An absent folder is made empty before the call (an
//     empty folder reads as none to each program here) and then kept read-only like the rest; an
//     absent file has no such form (an empty `.bash_profile` would stop bash reading `.profile`,
//     an empty `.gitmodules` shows in `git status`), so one the call makes is reported in the
//     result's `gitCreated`.
//
// Where a name lies (`Place`):
//   - kRoot: in the workspace, and, where it exists, in the working tree of each repository the
//     workspace holds or lies in (an absent one is made or reported in the workspace only: a
//     placeholder in every nested repository would cost a mount each on every call);
//   - kWorkspace: in the workspace only;
//   - kHome: in the home folder (a name under ".config/" in $XDG_CONFIG_HOME when that is set);
//     it matters only where the home folder, or a folder above the name, may be written (the
//     home folder opened as the workspace, a writable root);
//   - kPathFolder: every folder of the host's PATH that lies in the home folder (the name is
//     only the table's label);
//   - kFound: found per repository or given by the host (git's names: git_protected.h; the
//     agents folder; the data root; the desktop's sockets): handled by their own code, listed
//     here so that the table is whole.
// A name ending in "/" is a folder.
//
// Adding a name is one line here (and its line in docs/sandbox.md, which the test asks for).
// Pure data; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

enum class Place { kRoot, kWorkspace, kHome, kPathFolder, kFound };

struct ProtectedName {
  std::string_view name;
  Place place;
  // The `kind` of a file tool's finding (permissions.request's `confined[].kind`): "git",
  // "editor", "hook-manager", "startup", "agents" (read-only); "credential-store", "data-root",
  // "desktop-socket" (hidden).
  std::string_view kind;
  std::string_view obeyed_by;  // who reads it, for the documentation
};

inline constexpr ProtectedName kProtectedNames[] = {
    // git: found per repository (git_protected.h).
    {".git/config, config.worktree, commondir, gitdir, .git pointer files, included files",
     Place::kFound, "git", "git"},
    {".git/hooks/, the core.hooksPath folder (husky's .husky/)", Place::kFound, "git",
     "git, husky"},
    {".git/modules/, .git/worktrees/", Place::kFound, "git", "git"},
    {".gitmodules", Place::kRoot, "git", "git (submodule sync and update)"},
    {".gitconfig", Place::kHome, "git", "git, in every repository of the user's"},
    {".config/git/", Place::kHome, "git", "git, in every repository of the user's"},
    // Editors that run what a workspace's folder says once the user opens it.
    {".vscode/", Place::kRoot, "editor", "VS Code (tasks run on opening, settings)"},
    {".idea/", Place::kRoot, "editor", "JetBrains IDEs (run configurations, tools)"},
    {".zed/", Place::kRoot, "editor", "Zed (tasks, language servers' commands)"},
    {".helix/", Place::kRoot, "editor", "Helix (language servers' commands)"},
    // Hook managers, whose hook in the protected hooks folder reads these on every commit.
    {".pre-commit-config.yaml", Place::kRoot, "hook-manager", "pre-commit"},
    {"lefthook.yml", Place::kRoot, "hook-manager", "lefthook"},
    {".lefthook.yml", Place::kRoot, "hook-manager", "lefthook"},
    {"lefthook.yaml", Place::kRoot, "hook-manager", "lefthook"},
    {".lefthook.yaml", Place::kRoot, "hook-manager", "lefthook"},
    {"lefthook-local.yml", Place::kRoot, "hook-manager", "lefthook"},
    {".lefthook-local.yml", Place::kRoot, "hook-manager", "lefthook"},
    // What the user's shells and desktop session run as they start.
    {".bashrc", Place::kHome, "startup", "bash"},
    {".bash_profile", Place::kHome, "startup", "bash (login)"},
    {".bash_login", Place::kHome, "startup", "bash (login)"},
    {".bash_logout", Place::kHome, "startup", "bash (login)"},
    {".profile", Place::kHome, "startup", "sh, bash (login), the desktop session"},
    {".zshrc", Place::kHome, "startup", "zsh"},
    {".zprofile", Place::kHome, "startup", "zsh (login)"},
    {".zshenv", Place::kHome, "startup", "zsh"},
    {".zlogin", Place::kHome, "startup", "zsh (login)"},
    {".config/fish/", Place::kHome, "startup", "fish"},
    {".config/autostart/", Place::kHome, "startup", "the desktop session"},
    {".config/systemd/user/", Place::kHome, "startup", "systemd --user"},
    {".config/environment.d/", Place::kHome, "startup", "systemd --user, the desktop session"},
    {".config/direnv/", Place::kHome, "startup", "direnv (direnvrc)"},
    {".local/share/direnv/", Place::kHome, "startup", "direnv (the folders it trusts)"},
    {".local/bin/", Place::kHome, "startup", "every shell (a folder on PATH)"},
    {"the folders of PATH in the home folder", Place::kPathFolder, "startup",
     "every program the user starts by name"},
    // The agent's own configuration.
    {".agents/", Place::kWorkspace, "agents", "the agent (skills, servers the desktop starts)"},
    {"~/.agents/ ($QUOR_AGENT_AGENTS_DIR)", Place::kFound, "agents",
     "the agent (skills, servers the desktop starts)"},
    {".tarn/agent/", Place::kHome, "agents", "the agent (global instructions)"},
    // Hidden: secrets, the host's own state, the desktop's sockets.
    {".ssh/", Place::kHome, "credential-store", "ssh"},
    {".gnupg/", Place::kHome, "credential-store", "gpg"},
    {".aws/", Place::kHome, "credential-store", "aws"},
    {".azure/", Place::kHome, "credential-store", "az"},
    {".config/gcloud/", Place::kHome, "credential-store", "gcloud"},
    {".kube/", Place::kHome, "credential-store", "kubectl"},
    {".docker/", Place::kHome, "credential-store", "docker"},
    {".netrc", Place::kHome, "credential-store", "curl, git, ftp"},
    {".git-credentials", Place::kHome, "credential-store", "git"},
    {".config/gh/", Place::kHome, "credential-store", "gh"},
    {".local/share/keyrings/", Place::kHome, "credential-store", "the desktop's keyring"},
    {".password-store/", Place::kHome, "credential-store", "pass"},
    {".mozilla/", Place::kHome, "credential-store", "Firefox"},
    {".config/google-chrome/", Place::kHome, "credential-store", "Chrome"},
    {".config/chromium/", Place::kHome, "credential-store", "Chromium"},
    {"the data root (but the session's scratch folder)", Place::kFound, "data-root", "the host"},
    {"$XDG_RUNTIME_DIR, the buses' and agents' sockets, /tmp/.X11-unix, /run, /var/run",
     Place::kFound, "desktop-socket", "the desktop, the machine's daemons"},
};

// Whether the name names a folder (ends in "/").
constexpr bool names_folder(const ProtectedName& n) { return n.name.ends_with('/'); }

// Whether the sandbox hides the name (a secret or the host's own), rather than keeping it
// read-only.
constexpr bool hidden_name(const ProtectedName& n) {
  return n.kind == "credential-store" || n.kind == "data-root" || n.kind == "desktop-socket";
}

// A name's path below its place, without the trailing "/" of a folder.
constexpr std::string_view relative_name(const ProtectedName& n) {
  return names_folder(n) ? n.name.substr(0, n.name.size() - 1) : n.name;
}

// The credential stores, as paths below the home folder (".ssh", ".netrc", ...).
std::vector<std::string_view> credential_stores();

}  // namespace tools
