#include "tools/runner/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/procs.h"
#include "common/wait.h"
#include "platform/fd.h"
#include "sh_runner_config.h"
#include "tools/runner/runner_config.h"
#include "tools/runner/runner_sandbox.h"

namespace {

using namespace std::chrono_literals;
using tools::ToolRunnerStartConfig;

std::string frame_of(const ToolRunnerStartConfig& c) {
  auto f = tools::encode_runner_config(c);
  EXPECT_TRUE(f.has_value());
  return f.value_or("");
}

std::string raw_frame(uint32_t len, std::string_view payload) {
  std::string f;
  for (int i = 0; i < 4; ++i) f.push_back(char((len >> (8 * i)) & 0xff));
  f += payload;
  return f;
}

// A frame whose length field matches its payload.
std::string framed(std::string_view payload) {
  return raw_frame(uint32_t(payload.size()), payload);
}

using test_runner::sh;

// --- the start frame ---

TEST(RunnerConfig, DecodeTable) {
  struct Case {
    std::string frame;
    std::string error;
  };
  const std::string ok = R"({"program":"p","args":[],"workspace":"/w"})";
  const std::vector<Case> cases = {
      {"", "shell runner config frame is truncated"},
      {std::string("\x05\x00\x00", 3), "shell runner config frame is truncated"},
      {raw_frame(0, ""), "shell runner config length is invalid"},
      {raw_frame(uint32_t(tools::kRunnerConfigMaxBytes) + 1, ""), "shell runner config length is invalid"},
      {raw_frame(10, "{}"), "shell runner config frame length does not match its payload"},
      {raw_frame(2, "{} "), "shell runner config frame length does not match its payload"},
      {raw_frame(1, "x"), "invalid shell runner config JSON: "},
      {raw_frame(2, "{}"), "invalid shell runner config JSON: missing field `program`"},
      {framed(ok + " x"), "invalid shell runner config JSON: trailing characters"},
      // Unknown and repeated keys are refused: the record is the runner's whole instruction.
      {framed(ok.substr(0, ok.size() - 1) + R"(,"extra":1})"),
       "invalid shell runner config JSON: unknown field `extra`, expected one of `program`, "
       "`args`, `workspace`, `scratchDir`, `envPath`, `sandbox`, `proxySocket` at line 1 "
       "column "},
      {framed(ok.substr(0, ok.size() - 1) + R"(,"program":"q"})"),
       "invalid shell runner config JSON: duplicate field `program`"},
      {framed(ok.substr(0, ok.size() - 1) + R"(,"envPath":1})"),
       "invalid shell runner config JSON: invalid type: integer `1`, expected a string"},
      // Validation runs after reading.
      {framed(R"({"program":"","args":[],"workspace":"/w"})"),
       "runner config has an invalid shell program"},
      {framed(R"({"program":"p","args":[],"workspace":"/w","scratchDir":""})"),
       "runner config has an invalid scratch directory"},
      {framed(R"({"program":"p","args":["a\u0000"],"workspace":"/w"})"),
       "runner config contains an argument with an embedded NUL"},
      // A sandbox is read whole and strictly too: its paths must be absolute.
      {framed(ok.substr(0, ok.size() - 1) + R"(,"sandbox":{"level":"read-only"}})"),
       "invalid shell runner config JSON: missing field `network`"},
      {framed(ok.substr(0, ok.size() - 1) +
              R"(,"sandbox":{"level":"read-only","network":true,"writable":["rel"],)"
              R"("readOnly":[],"hidden":[],"uncovered":[],"withoutWorktree":[]}})"),
       "runner config has an invalid sandbox path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = tools::decode_runner_config(c.frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  std::string p = R"({"program":"p","args":["a"],"workspace":"/w","scratchDir":null,"envPath":""})"
                  " \t\r\n";
  auto decoded = tools::decode_runner_config(framed(p));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->program, "p");
  EXPECT_EQ(decoded->args, std::vector<std::string>{"a"});
  EXPECT_FALSE(decoded->scratch_dir.has_value());
  EXPECT_EQ(decoded->env_path, std::optional<std::string>(""));  // empty PATH is allowed
}

TEST(RunnerConfig, EncodeRoundTripsInDeclaredOrder) {
  ToolRunnerStartConfig c;
  c.program = "bash";
  c.args = {"-lc", "echo \"hi\"\n"};
  c.workspace = "/tmp/w";
  c.scratch_dir = "/tmp/s";
  c.env_path = "/usr/bin";
  std::string f = frame_of(c);
  EXPECT_EQ(f.substr(4), R"({"program":"bash","args":["-lc","echo \"hi\"\n"],"workspace":"/tmp/w",)"
                         R"("scratchDir":"/tmp/s","envPath":"/usr/bin","sandbox":null,)"
                         R"("proxySocket":null})");
  EXPECT_EQ(f.substr(0, 4), raw_frame(uint32_t(f.size() - 4), ""));
  auto back = tools::decode_runner_config(f);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, c.args);
  EXPECT_EQ(back->env_path, c.env_path);

  // Absent optional fields are written as null; an empty argument list is valid.
  ToolRunnerStartConfig bare;
  bare.program = "p";
  bare.workspace = "w";
  EXPECT_EQ(frame_of(bare).substr(4),
            R"({"program":"p","args":[],"workspace":"w","scratchDir":null,"envPath":null,)"
            R"("sandbox":null,"proxySocket":null})");

  // A sandbox goes through whole.
  c.sandbox = tools::RunnerSandbox{"read-only", false, {"/w"}, {"/w/.git/config"}, {"/d"}, {"/d/s"},
                                   "/d/s/.tmp", {}};
  auto boxed = tools::decode_runner_config(frame_of(c));
  ASSERT_TRUE(boxed.has_value()) << boxed.error().message;
  ASSERT_TRUE(boxed->sandbox.has_value());
  EXPECT_EQ(boxed->sandbox->network, false);
  EXPECT_EQ(boxed->sandbox->read_only, std::vector<std::string>{"/w/.git/config"});
  EXPECT_EQ(boxed->sandbox->uncovered, std::vector<std::string>{"/d/s"});
  EXPECT_EQ(boxed->sandbox->tmp, std::optional<std::string>("/d/s/.tmp"));

  // The way to the host's proxy goes with a sandbox whose network is off, and only with one.
  c.proxy_socket = "/d/s/.proxy.sock";
  auto proxied = tools::decode_runner_config(frame_of(c));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->proxy_socket, c.proxy_socket);
  for (auto [socket, network] : {std::pair{"rel.sock", false}, std::pair{"/d/s/p.sock", true}}) {
    c.proxy_socket = socket;
    c.sandbox->network = network;
    auto refused = tools::encode_runner_config(c);
    ASSERT_FALSE(refused.has_value()) << socket;
    EXPECT_EQ(refused.error().message, "runner config has an invalid proxy socket");
  }
}

// What a spare runner is told to make ahead of its call: the sandbox alone, in a frame whose
// length word has its top bit set, so that neither kind of frame reads as the other.
TEST(RunnerConfig, PrepareFrameCarriesTheSandboxAlone) {
  const tools::RunnerSandbox sb{"workspace-write", true,         {"/w"},
                                {"/w/.git/hooks", "/w/.git/modules/s/config"},
                                {"/d"},           {},           std::nullopt,
                                {"/w/.git/modules/s/config"}};
  auto f = tools::encode_runner_prepare_frame(sb);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->substr(4), R"({"level":"workspace-write","network":true,"writable":["/w"],)"
                          R"("readOnly":["/w/.git/hooks","/w/.git/modules/s/config"],"hidden":["/d"],)"
                          R"("uncovered":[],"tmp":null,"withoutWorktree":["/w/.git/modules/s/config"]})");
  EXPECT_EQ(f->substr(0, 4), raw_frame(uint32_t(f->size() - 4) | tools::kRunnerPrepareFlag, ""));
  auto back = tools::decode_runner_prepare_frame(*f);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sb);

  auto start_as_prepare = tools::decode_runner_prepare_frame(frame_of(ToolRunnerStartConfig{"p", {}, "/w", {}, {}, sb, {}}));
  ASSERT_FALSE(start_as_prepare.has_value());
  EXPECT_EQ(start_as_prepare.error().message, "shell runner config length is invalid");
  auto prepare_as_start = tools::decode_runner_config(*f);
  ASSERT_FALSE(prepare_as_start.has_value());
  EXPECT_EQ(prepare_as_start.error().message, "shell runner config length is invalid");

  tools::RunnerSandbox relative = sb;
  relative.hidden = {"rel"};
  auto refused = tools::encode_runner_prepare_frame(relative);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "runner config has an invalid sandbox path");
}

// The length word every reader of a frame decodes: the runner reading its standard input, the
// sandbox made ahead reading the call's frame, and the decoders above.
TEST(RunnerConfig, LengthWordTable) {
  struct Case {
    uint32_t word;
    std::optional<size_t> length;
    bool prepare;
  };
  const uint32_t p = tools::kRunnerPrepareFlag;
  const uint32_t max = uint32_t(tools::kRunnerConfigMaxBytes);
  const std::vector<Case> cases = {
      {1, 1, false},          {max, max, false}, {p | 1, 1, true},
      {p | max, max, true}, {0, std::nullopt, false}, {p, std::nullopt, true},
      {max + 1, std::nullopt, false}, {p | (max + 1), std::nullopt, true},
      {0x7fffffffu, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto head = tools::decode_runner_frame_head(raw_frame(c.word, ""));
    ASSERT_EQ(head.has_value(), c.length.has_value());
    if (!head) continue;
    EXPECT_EQ(head->length, *c.length);
    EXPECT_EQ(head->prepare, c.prepare);
  }
}

TEST(RunnerConfig, EncodeRefusals) {
  auto base = [] {
    ToolRunnerStartConfig c;
    c.program = "/bin/bash";
    c.args = {"-lc", "true"};
    c.workspace = "/w";
    return c;
  };
  using std::string_literals::operator""s;
  struct Case {
    std::function<void(ToolRunnerStartConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.program = ""; }, "runner config has an invalid shell program"},
      {[](auto& c) { c.program = "/bin/ba\0sh"s; }, "runner config has an invalid shell program"},
      // The first failing check wins.
      {[](auto& c) {
         c.workspace = "";
         c.args.push_back("a\0"s);
       },
       "runner config has an invalid workspace path"},
      {[](auto& c) { c.workspace = "/w\0"s; }, "runner config has an invalid workspace path"},
      {[](auto& c) { c.args.push_back("x\0y"s); },
       "runner config contains an argument with an embedded NUL"},
      {[](auto& c) { c.scratch_dir = ""; }, "runner config has an invalid scratch directory"},
      {[](auto& c) { c.scratch_dir = "/s\0"s; }, "runner config has an invalid scratch directory"},
      {[](auto& c) { c.env_path = "/bin\0"s; },
       "runner config contains an environment PATH with an embedded NUL"},
      {[](auto& c) { c.workspace = "/w/\xff"; },
       "failed to encode shell runner config: workspace contains invalid UTF-8"},
      {[](auto& c) { c.args.push_back(std::string(tools::kRunnerConfigMaxBytes, 'x')); },
       "shell runner config is too large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    ToolRunnerStartConfig c = base();
    k.change(c);
    auto r = tools::encode_runner_config(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, k.error);
    auto v = tools::validate_runner_config(c);
    if (k.error.starts_with("runner config")) {
      EXPECT_EQ(v.error().message, k.error);
    }
  }
  ToolRunnerStartConfig ok = base();
  ok.env_path = "";
  EXPECT_TRUE(tools::validate_runner_config(ok).has_value());
  // The largest record that fits: exactly kRunnerConfigMaxBytes bytes of JSON.
  const size_t fixed = frame_of(base()).size() - 4;
  ToolRunnerStartConfig big = base();
  big.args.back() += std::string(tools::kRunnerConfigMaxBytes - fixed, 'y');
  auto f = tools::encode_runner_config(big);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->size(), 4u + tools::kRunnerConfigMaxBytes);
  big.args.back() += "y";
  EXPECT_EQ(tools::encode_runner_config(big).error().message, "shell runner config is too large");
}

// --- the sandbox's seccomp filter ---

// What a classic BPF program answers for one call, run as the kernel runs it (the instructions a
// seccomp program may use); none for a program the kernel would refuse or that runs off its end.
std::optional<uint32_t> run_filter(const std::vector<sock_filter>& prog, const seccomp_data& d) {
  uint32_t acc = 0, x = 0, mem[BPF_MEMWORDS] = {};
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& i = prog[pc];
    switch (i.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (i.k % 4 != 0 || i.k + 4 > sizeof d) return std::nullopt;
        std::memcpy(&acc, reinterpret_cast<const char*>(&d) + i.k, 4);
        break;
      case BPF_LD | BPF_IMM: acc = i.k; break;
      case BPF_LD | BPF_MEM: acc = mem[i.k % BPF_MEMWORDS]; break;
      case BPF_LDX | BPF_IMM: x = i.k; break;
      case BPF_ST: mem[i.k % BPF_MEMWORDS] = acc; break;
      case BPF_STX: mem[i.k % BPF_MEMWORDS] = x; break;
      case BPF_MISC | BPF_TAX: x = acc; break;
      case BPF_MISC | BPF_TXA: acc = x; break;
      case BPF_ALU | BPF_AND | BPF_K: acc &= i.k; break;
      case BPF_JMP | BPF_JA: pc += i.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += acc == i.k ? i.jt : i.jf; break;
      case BPF_JMP | BPF_JGT | BPF_K: pc += acc > i.k ? i.jt : i.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += acc >= i.k ? i.jt : i.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (acc & i.k) != 0 ? i.jt : i.jf; break;
      case BPF_RET | BPF_K: return i.k;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The same rules through libseccomp, the program the sandbox loaded before it laid one out itself.
std::vector<sock_filter> libseccomp_filter() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  EXPECT_NE(ctx, nullptr);
  for (int nr : {SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2),
                 SCMP_SYS(pivot_root), SCMP_SYS(chroot), SCMP_SYS(move_mount), SCMP_SYS(open_tree),
                 SCMP_SYS(fsopen), SCMP_SYS(fsconfig), SCMP_SYS(fsmount), SCMP_SYS(fspick),
                 SCMP_SYS(mount_setattr), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
                 SCMP_SYS(process_vm_writev), SCMP_SYS(keyctl), SCMP_SYS(add_key),
                 SCMP_SYS(request_key), SCMP_SYS(bpf), SCMP_SYS(perf_event_open),
                 SCMP_SYS(userfaultfd), SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                 SCMP_SYS(io_uring_register), SCMP_SYS(init_module), SCMP_SYS(finit_module),
                 SCMP_SYS(delete_module), SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load),
                 SCMP_SYS(reboot), SCMP_SYS(swapon), SCMP_SYS(swapoff), SCMP_SYS(acct),
                 SCMP_SYS(open_by_handle_at), SCMP_SYS(quotactl), SCMP_SYS(syslog),
                 SCMP_SYS(lookup_dcookie), SCMP_SYS(fanotify_init)})
    EXPECT_EQ(::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0), 0);
  for (uint64_t flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWIPC,
                        CLONE_NEWUTS, CLONE_NEWCGROUP, 0x80 /* CLONE_NEWTIME */})
    EXPECT_EQ(::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                 SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)),
              0);
  EXPECT_EQ(::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), 0);
  for (uint64_t request : {uint64_t(TIOCSTI), uint64_t(TIOCLINUX)})
    EXPECT_EQ(::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                 SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request)),
              0);
  platform::UniqueFd mem(int(::syscall(SYS_memfd_create, "seccomp", MFD_CLOEXEC)));
  EXPECT_EQ(::seccomp_export_bpf(ctx, mem.get()), 0);
  ::seccomp_release(ctx);
  const off_t size = ::lseek(mem.get(), 0, SEEK_END);
  std::vector<sock_filter> prog(size_t(size) / sizeof(sock_filter));
  EXPECT_EQ(::pread(mem.get(), prog.data(), size_t(size), 0), size);
  return prog;
}

seccomp_data call(uint32_t nr, uint64_t a0 = 0, uint64_t a1 = 0,
                  uint32_t arch = AUDIT_ARCH_X86_64) {
  seccomp_data d{};
  d.nr = int(nr);
  d.arch = arch;
  d.args[0] = a0;
  d.args[1] = a1;
  return d;
}

TEST(RunnerSandboxFilter, RefusesTheCallsThatUndoOrLeaveTheSandbox) {
  const std::optional<std::vector<sock_filter>> prog = tools::sandbox_call_filter();
  ASSERT_TRUE(prog.has_value());
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW, kEperm = SECCOMP_RET_ERRNO | EPERM,
                     kEnosys = SECCOMP_RET_ERRNO | ENOSYS, kKill = SECCOMP_RET_KILL_THREAD;
  struct Case {
    const char* what;
    seccomp_data d;
    uint32_t action;
  };
  const Case cases[] = {
      {"unshare", call(SYS_unshare, CLONE_NEWUSER), kEperm},
      {"setns", call(SYS_setns), kEperm},
      {"mount", call(SYS_mount), kEperm},
      {"fsopen", call(SYS_fsopen), kEperm},
      {"mount_setattr", call(SYS_mount_setattr), kEperm},
      {"ptrace", call(SYS_ptrace), kEperm},
      {"process_vm_writev", call(SYS_process_vm_writev), kEperm},
      {"keyctl", call(SYS_keyctl), kEperm},
      {"bpf", call(SYS_bpf), kEperm},
      {"io_uring_setup", call(SYS_io_uring_setup), kEperm},
      {"fanotify_init", call(SYS_fanotify_init), kEperm},
      {"clone with a new user namespace", call(SYS_clone, CLONE_NEWUSER | SIGCHLD), kEperm},
      {"clone with a new time namespace", call(SYS_clone, 0x80), kEperm},
      {"clone as fork", call(SYS_clone, SIGCHLD), kAllow},
      {"clone as a thread", call(SYS_clone, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND), kAllow},
      {"clone3", call(SYS_clone3), kEnosys},
      {"ioctl TIOCSTI", call(SYS_ioctl, 0, TIOCSTI), kEperm},
      {"ioctl TIOCSTI with high bits", call(SYS_ioctl, 0, (uint64_t(1) << 32) | TIOCSTI), kEperm},
      {"ioctl TIOCLINUX", call(SYS_ioctl, 0, TIOCLINUX), kEperm},
      {"ioctl TCGETS", call(SYS_ioctl, 0, TCGETS), kAllow},
      {"read", call(SYS_read), kAllow},
      {"execve", call(SYS_execve), kAllow},
      {"the highest call", call(1023), kAllow},
      {"no call (-1)", call(0xffffffffu), kAllow},
      {"an x32 call", call(0x40000000u | SYS_unshare), kKill},
      {"an i386 call", call(SYS_read, 0, 0, AUDIT_ARCH_I386), kKill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_filter(*prog, c.d), std::optional<uint32_t>(c.action));
  }
}

// Every call number, and the arguments its rules look at, answer as libseccomp's program does.
TEST(RunnerSandboxFilter, AnswersAsLibseccompsProgramDoes) {
  const std::optional<std::vector<sock_filter>> prog = tools::sandbox_call_filter();
  ASSERT_TRUE(prog.has_value());
  const std::vector<sock_filter> reference = libseccomp_filter();
  ASSERT_FALSE(reference.empty());
  std::vector<uint32_t> nrs;
  for (uint32_t nr = 0; nr < 1024; ++nr) nrs.push_back(nr);
  for (uint32_t nr : {0x3fffffffu, 0x40000000u, 0x40000001u, 0x40000000u | 272u, 0x7fffffffu,
                      0x80000000u, 0xfffffffeu, 0xffffffffu})
    nrs.push_back(nr);
  std::vector<uint64_t> args = {0, SIGCHLD, TIOCSTI, TIOCLINUX, TCGETS, 0xffffffffu,
                                0xffffffff00000000u, (uint64_t(1) << 32) | TIOCSTI};
  for (uint64_t flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWIPC,
                        CLONE_NEWUTS, CLONE_NEWCGROUP, 0x80})
    for (uint64_t extra : {uint64_t(0), uint64_t(SIGCHLD | CLONE_VM), uint64_t(1) << 40})
      args.push_back(flag | extra);
  size_t compared = 0;
  for (uint32_t arch : {uint32_t(AUDIT_ARCH_X86_64), uint32_t(AUDIT_ARCH_I386), 0u}) {
    for (uint32_t nr : nrs) {
      const bool looks_at_args = nr == SYS_clone || nr == SYS_ioctl;
      for (uint64_t a0 : looks_at_args ? args : std::vector<uint64_t>{0}) {
        for (uint64_t a1 : looks_at_args ? args : std::vector<uint64_t>{0}) {
          const seccomp_data d = call(nr, a0, a1, arch);
          const std::optional<uint32_t> want = run_filter(reference, d);
          ASSERT_TRUE(want.has_value()) << "libseccomp's program did not run for " << nr;
          ASSERT_EQ(run_filter(*prog, d), want)
              << "arch " << arch << ", call " << nr << ", a0 " << a0 << ", a1 " << a1;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 3000u);
}

// --- spawn retries, with a scripted spawner ---

struct Script {
  explicit Script(std::vector<int> e) : errors(std::move(e)) {}
  std::vector<int> errors;  // errno of each failing attempt; then a real spawn of `true`
  int attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  std::expected<runtime::Child, tools::ToolError> run() {
    return tools::spawn_with_retries(
        [this]() -> std::expected<runtime::Child, platform::SpawnError> {
          int i = attempts++;
          if (i < int(errors.size())) return std::unexpected(platform::SpawnError{errors[i], "x"});
          platform::SpawnOptions o;
          o.program = "/bin/true";
          return runtime::Child::spawn(o);
        },
        [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }
};

TEST(RunnerSpawn, RetriesTransientErrorsOnly) {
  {
    Script s({EAGAIN, EAGAIN, EAGAIN});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "PROCESS_RESOURCE_EXHAUSTED");
    EXPECT_EQ(r.error().message, "shell runner spawn failed: " + platform::os_error_text(EAGAIN));
    EXPECT_EQ(s.attempts, 3);
    EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>{50ms, 100ms}));
  }
  {
    Script s({EAGAIN});
    auto r = s.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(s.attempts, 2);
    EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>{50ms}));
    EXPECT_TRUE(r->wait(nullptr)->success());
  }
  {
    // 35 is EDEADLK on Linux, but it is "resource temporarily unavailable" elsewhere and is
    // treated as transient everywhere, like 11.
    Script s({35, 11, 35});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "PROCESS_RESOURCE_EXHAUSTED");
    EXPECT_EQ(s.attempts, 3);
  }
  {
    Script s({EAGAIN, ENOENT});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "TOOL_FAILED");  // the last failure decides
    EXPECT_EQ(r.error().message, "shell runner spawn failed: " + platform::os_error_text(ENOENT));
    EXPECT_EQ(s.attempts, 2);
  }
  {
    Script s({ENOMEM});
    auto r = s.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "TOOL_FAILED");
    EXPECT_EQ(s.attempts, 1);
    EXPECT_TRUE(s.sleeps.empty());
  }
  for (int e : {EAGAIN, EWOULDBLOCK, 11, 35}) EXPECT_TRUE(tools::is_transient_spawn_error(e)) << e;
  for (int e : {0, ENOENT, ENOMEM, EACCES, 12, 36})
    EXPECT_FALSE(tools::is_transient_spawn_error(e)) << e;
}

TEST(RunnerSpawn, PrepareCommandEnvironment) {
  ToolRunnerStartConfig c = sh("true");
  auto plain = tools::prepare_runner_command(c);
  EXPECT_FALSE(plain.env.has_value());  // inherits the runner's environment, PATH included
  EXPECT_FALSE(plain.new_process_group);
  EXPECT_EQ(plain.stdin_mode.kind, platform::Stdio::kNull);
  c.scratch_dir = "/s";
  c.env_path = "/p";
  auto env = *tools::prepare_runner_command(c).env;
  int paths = 0;
  for (const auto& e : env) paths += e.starts_with("PATH=");
  EXPECT_EQ(paths, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/p"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TARN_SCRATCH_DIR=/s"), env.end());
}

// --- the real runner: the runner program, and the host binary with --internal-tool-runner ---

// Both programs run the same runner code and are held to the same behaviour: the host starts the
// runner program when it is installed beside it, else itself in its runner mode.
const char* g_runner_program = VELT_TOOL_RUNNER_BIN;

class RunnerMode : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { g_runner_program = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Programs, RunnerMode,
                         ::testing::Values(VELT_TOOL_RUNNER_BIN, VELT_HOST_BIN),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "RunnerProgram" : "HostItself");
                         });

struct RunOptions {
  std::string input;         // written on the runner's standard input
  bool close_input = false;  // close the control pipe after writing
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};
  bool as_nobody_with_one_process = false;
  int leak_fd_number = -1;  // hand the runner an inheritable descriptor here
  bool block_sigusr1 = false;
  bool own_group = true;  // start the runner as a group leader, as the host does
  bool socket_input = false;  // a socket on standard input (as the host gives it), not a pipe
};

struct Runner {
  pid_t pid = -1;
  platform::UniqueFd in, out, errp;

  explicit Runner(const RunOptions& o) {
    int i[2], so[2], se[2], leak[2] = {-1, -1};
    if (o.socket_input) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, i), 0);
    } else {
      EXPECT_EQ(::pipe2(i, O_CLOEXEC), 0);
    }
    EXPECT_EQ(::pipe2(so, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(se, O_CLOEXEC), 0);
    if (o.leak_fd_number >= 0) {
      EXPECT_EQ(::pipe2(leak, O_CLOEXEC), 0);
    }
    std::string bin = g_runner_program;
    std::vector<std::string> args = {bin, "--internal-tool-runner"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = o.env;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (o.own_group) ::setpgid(0, 0);
      ::dup2(i[0], 0);
      ::dup2(so[1], 1);
      ::dup2(se[1], 2);
      if (o.leak_fd_number >= 0) ::dup2(leak[0], o.leak_fd_number);  // without close-on-exec
      sigset_t set;
      sigemptyset(&set);
      if (o.block_sigusr1) sigaddset(&set, SIGUSR1);
      ::sigprocmask(SIG_SETMASK, &set, nullptr);
      if (o.as_nobody_with_one_process) {
        rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0)
          ::_exit(125);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(so[1]);
    ::close(se[1]);
    if (leak[0] >= 0) {
      ::close(leak[0]);
      ::close(leak[1]);
    }
    in.reset(i[1]);
    out.reset(so[0]);
    errp.reset(se[0]);
    if (!o.input.empty()) {
      auto w = platform::write_all(in.get(), o.input);
      EXPECT_TRUE(w.has_value()) << w.error().message;
    }
    if (o.close_input) in.reset();
  }
  ~Runner() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The raw wait status, or nullopt when the runner did not end in time.
  std::optional<int> wait() {
    int st = 0;
    if (!test_wait::eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; })) {
      return std::nullopt;
    }
    pid = -1;
    return st;
  }

  static std::string drain(int fd, std::chrono::milliseconds limit = 5s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  // One line of standard output while the runner runs.
  std::string read_line(std::chrono::milliseconds limit = 10s) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char c;
      if (::read(out.get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // A pid the command printed on a line of its own; 0 when no number came.
  pid_t read_pid() {
    const std::string line = read_line();
    pid_t pid = 0;
    std::from_chars(line.data(), line.data() + line.size(), pid);
    return pid;
  }
  // The status record sent back on a socket standard input, or -1 when none came within 10 s.
  int status_record() {
    pollfd p{in.get(), POLLIN, 0};
    unsigned char status = 0;
    if (::poll(&p, 1, 10000) != 1 || ::read(in.get(), &status, 1) != 1) return -1;
    return status;
  }
  std::string stdout_text() { return drain(out.get()); }
  std::string stderr_text() { return drain(errp.get()); }
};

int exit_code(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

TEST_P(RunnerMode, PassesOnTheCommandsExitStatus) {
  Runner r({.input = frame_of(sh("echo out; echo err >&2; exit 3"))});  // pipe stays open
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 3);
  EXPECT_EQ(r.stdout_text(), "out\n");
  EXPECT_EQ(r.stderr_text(), "err\n");  // the runner adds nothing
}

// On a socket the runner answers with its command's status, one byte, once its own copies of
// the output are closed; a runner killed with its group answers nothing. The exit status stays
// the same either way.
TEST_P(RunnerMode, OnASocketTheStatusComesBackBeforeTheExit) {
  struct Case {
    const char* command;
    std::optional<int> record;  // the byte sent back, if any
    const char* out;
  } cases[] = {
      {"echo out; exit 5", 5, "out\n"},
      {"kill -TERM $$", 143, ""},
      {"echo before; kill -KILL 0", std::nullopt, "before\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Runner r({.input = frame_of(sh(c.command)), .socket_input = true});
    std::string answer;
    bool output_ended_first = true;
    for (;;) {
      pollfd p{r.in.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "neither a record nor the end came";
      char buf[8];
      const ssize_t n = ::read(r.in.get(), buf, sizeof buf);
      if (n <= 0) break;
      if (answer.empty()) {
        // Every writer of the output is gone by the time the record is there.
        pollfd out{r.out.get(), POLLIN, 0}, err{r.errp.get(), POLLIN, 0};
        output_ended_first = ::poll(&out, 1, 0) == 1 && (out.revents & POLLHUP) != 0 &&
                             ::poll(&err, 1, 0) == 1 && (err.revents & POLLHUP) != 0;
      }
      answer.append(buf, size_t(n));
    }
    if (c.record) {
      EXPECT_EQ(answer, std::string(1, char(*c.record)));
      EXPECT_TRUE(output_ended_first);
    } else {
      EXPECT_EQ(answer, "");
    }
    EXPECT_EQ(r.stdout_text(), c.out);
    EXPECT_EQ(r.stderr_text(), "");
    auto st = r.wait();
    ASSERT_TRUE(st.has_value());
    if (c.record) {
      EXPECT_EQ(exit_code(*st), *c.record);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << *st;
    }
  }
}

TEST_P(RunnerMode, SignalBecomes128PlusSignal) {
  Runner r({.input = frame_of(sh("kill -TERM $$"))});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 143);
}

TEST_P(RunnerMode, ProgramThatCannotStart) {
  ToolRunnerStartConfig c = sh("");
  c.program = "/nonexistent/velt-no-such-program";
  c.args = {};
  Runner r({.input = frame_of(c)});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 1);
  EXPECT_EQ(r.stderr_text(),
            "internal tool runner failed: TOOL_FAILED: shell runner spawn failed: " +
                platform::os_error_text(ENOENT) + "\n");
}

// A NUL byte would cut a C string and start a different program, argument or folder: the runner
// refuses the start record before anything starts and names the field (the spawn layer refuses
// the same strings again, see PlatformSpawn.NulBytesAreRefusedBeforeAnythingStarts).
TEST_P(RunnerMode, NulBytesAreRefusedBeforeAnythingStarts) {
  test_files::TempDir dir("velt-runner-nul");
  const std::string marker = (dir / "started").string();
  using namespace std::string_literals;
  struct Case {
    std::string key;
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {"program", "/bin/sh\0/usr/bin/evil"s, "runner config has an invalid shell program"},
      {"args", nlohmann::json::array({"-c", "touch " + marker + "\0 hidden-rest"s}),
       "runner config contains an argument with an embedded NUL"},
      {"workspace", "/tmp\0/etc"s, "runner config has an invalid workspace path"},
      {"envPath", "/usr/bin\0/evil"s,
       "runner config contains an environment PATH with an embedded NUL"},
      {"scratchDir", "/tmp/a\0b"s, "runner config has an invalid scratch directory"},
  };
  for (const auto& tc : cases) {
    nlohmann::json record = {{"program", "/bin/sh"},
                             {"args", nlohmann::json::array({"-c", "touch " + marker})},
                             {"workspace", "/"}};
    record[tc.key] = tc.value;
    const std::string payload = record.dump();
    Runner r({.input = raw_frame(uint32_t(payload.size()), payload)});
    auto st = r.wait();
    ASSERT_TRUE(st.has_value()) << tc.key;
    EXPECT_EQ(exit_code(*st), 1) << tc.key;
    EXPECT_EQ(r.stderr_text(), "internal tool runner failed: " + tc.text + "\n") << tc.key;
    EXPECT_FALSE(std::filesystem::exists(marker)) << tc.key;
  }
}

TEST_P(RunnerMode, BadFrames) {
  struct Case {
    std::string input;
    bool close;
    std::string stderr_prefix;
  };
  const std::vector<Case> cases = {
      {"", true,
       "internal tool runner failed: failed to read shell runner config length: early eof\n"},
      {"\x01\x00", true,
       "internal tool runner failed: failed to read shell runner config length: early eof\n"},
      {raw_frame(0, ""), false,
       "internal tool runner failed: shell runner config length is invalid\n"},
      // Refused before any payload is read: the pipe stays open and the runner still answers.
      {raw_frame(uint32_t(tools::kRunnerConfigMaxBytes) + 1, ""), false,
       "internal tool runner failed: shell runner config length is invalid\n"},
      {raw_frame(10, "abc"), true,
       "internal tool runner failed: failed to read shell runner config payload: early eof\n"},
      {raw_frame(1, "{"), false, "internal tool runner failed: invalid shell runner config JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_prefix);
    Runner r({.input = c.input, .close_input = c.close});
    auto st = r.wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(exit_code(*st), 1);
    std::string e = r.stderr_text();
    EXPECT_TRUE(e.starts_with(c.stderr_prefix)) << e;
    EXPECT_TRUE(e.ends_with("\n"));
  }
}

TEST_P(RunnerMode, LargestFrameIsAccepted) {
  std::string body = R"({"program":"/bin/sh","args":["-c","exit 7"],"workspace":"/"})";
  body.resize(tools::kRunnerConfigMaxBytes, ' ');  // white space after the value is allowed
  Runner r({.input = raw_frame(uint32_t(tools::kRunnerConfigMaxBytes), body)});
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(exit_code(*st), 7);
}

TEST_P(RunnerMode, WorkspaceScratchDirAndPath) {
  test_files::TempDir tmp("velt-runner");
  const auto& dir = tmp.path();
  ToolRunnerStartConfig c = sh("pwd; echo \"[$TARN_SCRATCH_DIR]\"; echo \"$PATH\"");
  c.program = "sh";  // found through envPath
  c.workspace = dir.string();
  c.scratch_dir = "/scratch/s1";
  c.env_path = "/bin:/usr/bin";
  {
    Runner r({.input = frame_of(c)});
    ASSERT_TRUE(r.wait().has_value());
    EXPECT_EQ(r.stdout_text(), dir.string() + "\n[/scratch/s1]\n/bin:/usr/bin\n");
  }
  c.program = "/bin/sh";
  c.scratch_dir.reset();
  c.env_path.reset();
  {
    Runner r({.input = frame_of(c)});
    ASSERT_TRUE(r.wait().has_value());
    EXPECT_EQ(r.stdout_text(), dir.string() + "\n[]\n/usr/local/bin:/usr/bin:/bin\n");
  }
}

TEST_P(RunnerMode, CommandGetsCleanDescriptorsAndSignals) {
  // The runner itself is handed a stray inheritable descriptor, SIGPIPE ignored (the host
  // binary ignores it) and SIGUSR1 blocked; none of it may reach the command. On a socket the
  // runner also takes SIGCHLD through a descriptor of its own (blocked), which stays its own too.
  ToolRunnerStartConfig c = sh("ls -1 /proc/self/fd; grep -E '^Sig(Blk|Ign):' /proc/self/status");
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Runner r(
        {.input = frame_of(c), .leak_fd_number = 9, .block_sigusr1 = true, .socket_input = socket});
    auto st = r.wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(exit_code(*st), 0);
    std::istringstream lines(r.stdout_text());
    std::set<std::string> fds;
    std::string line;
    std::vector<std::string> sig;
    while (std::getline(lines, line)) {
      if (line.starts_with("Sig")) {
        sig.push_back(line);
      } else {
        fds.insert(line);
      }
    }
    // 0..2 and the folder handle ls itself opened for the listing.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(sig,
              (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  }
}

std::vector<pid_t> live_members(pid_t pgid) { return test_procs::live_group_members(pgid); }

TEST_P(RunnerMode, ClosingTheControlPipeKillsTheWholeGroup) {
  Runner r({.input = frame_of(sh("sleep 300 & echo $!; wait"))});
  const pid_t pgid = r.pid;
  std::string grandchild = r.read_line();
  ASSERT_FALSE(grandchild.empty());
  const pid_t sleeper = pid_t(std::stol(grandchild));
  EXPECT_EQ(::getpgid(sleeper), pgid);       // the background command stayed in the runner's group
  EXPECT_GE(live_members(pgid).size(), 3u);  // runner, shell, sleep

  r.in.reset();  // the host closes the control pipe
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << *st;  // killed with its group
  EXPECT_EVENTUALLY(live_members(pgid).empty());
  EXPECT_EQ(r.stderr_text(), "");
}

// On a socket the runner stays after its command while a job the command left apart from the
// output runs in its group: it ends with the command's status once the job has ended (a zombie
// that nobody collects counts as ended), or kills the job with its group when the control pipe
// ends. On a pipe, where its exit is the answer, it ends with its command.
TEST_P(RunnerMode, GuardsWhatTheCommandLeftInItsGroup) {
  enum class Then { kJobEnds, kPipeCloses, kOnAPipe };
  for (const Then then : {Then::kJobEnds, Then::kPipeCloses, Then::kOnAPipe}) {
    SCOPED_TRACE(int(then));
    Runner r({.input = frame_of(sh("sleep 300 </dev/null >/dev/null 2>&1 & echo $!; exit 4")),
              .socket_input = then != Then::kOnAPipe});
    const pid_t pgid = r.pid;
    const std::string line = r.read_line();
    ASSERT_FALSE(line.empty());
    const pid_t job = pid_t(std::stol(line));
    if (then == Then::kOnAPipe) {
      auto st = r.wait();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(exit_code(*st), 4);
      EXPECT_EQ(live_members(pgid), std::vector<pid_t>{job});
      ASSERT_EQ(::kill(-pgid, SIGKILL), 0);
      EXPECT_EVENTUALLY(live_members(pgid).empty());
      continue;
    }
    ASSERT_EQ(r.status_record(), 4);
    std::vector<pid_t> members = live_members(pgid);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<pid_t>{std::min(r.pid, job), std::max(r.pid, job)}));
    if (then == Then::kJobEnds) {
      ASSERT_EQ(::kill(job, SIGKILL), 0);
      auto st = r.wait();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(exit_code(*st), 4);
    } else {
      r.in.reset();  // as when the host closes it or dies
      auto st = r.wait();
      ASSERT_TRUE(st.has_value());
      EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << *st;
    }
    EXPECT_EVENTUALLY(live_members(pgid).empty());
  }
}

// On a socket the runner adopts what its command leaves: jobs whose parents have ended become its
// children, and it reaps each one that ends, so no zombie is left. It stays for the jobs of its
// group only: one that made a session of its own is reaped should it end, but does not hold it.
TEST_P(RunnerMode, AdoptsAndReapsTheJobsAndStaysOnlyForItsGroup) {
  // The pids of the three sleeps, one a line; the sleeps themselves are apart from the output.
  const std::string command =
      "for i in 1 2 3; do ( true & ); done; "
      "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
      "( sleep 300 </dev/null >/dev/null 2>&1 & echo $! ); "
      "( setsid sleep 0.2 </dev/null >/dev/null 2>&1 & echo $! ); exit 6";
  Runner r({.input = frame_of(sh(command)), .socket_input = true});
  const pid_t runner = r.pid;
  const pid_t apart = r.read_pid();
  const pid_t job = r.read_pid();
  const pid_t brief = r.read_pid();
  ASSERT_EQ(r.status_record(), 6);

  auto children = [&](bool zombies) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      test_procs::ProcStat st;
      if (test_procs::read_stat(pid_t(std::stol(name)), st) && st.ppid == runner &&
          (st.state == 'Z') == zombies)
        out.push_back(st.pid);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The shell and its subshells have ended; what they left is the runner's, and what has ended
  // of it (the `true`s, then the short sleep apart) is reaped.
  test_procs::ProcStat st;
  EXPECT_EVENTUALLY(!test_procs::read_stat(brief, st));
  EXPECT_EVENTUALLY(children(false) ==
                    (std::vector<pid_t>{std::min(apart, job), std::max(apart, job)}));
  EXPECT_TRUE(children(true).empty());
  EXPECT_EVENTUALLY(test_procs::read_stat(apart, st) && st.session == apart);
  std::vector<pid_t> members = live_members(runner);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<pid_t>{std::min(runner, job), std::max(runner, job)}));

  // The last job of the group ends: the runner leaves with the command's status, the job apart
  // runs on.
  ASSERT_EQ(::kill(job, SIGKILL), 0);
  auto end = r.wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(exit_code(*end), 6);
  EXPECT_TRUE(test_procs::read_stat(apart, st) && st.state != 'Z');
  ::kill(apart, SIGKILL);
  EXPECT_EVENTUALLY(live_members(runner).empty());
}

TEST_P(RunnerMode, StaysForAMemberOfItsGroupUnderAParentThatLeftIt) {
  // A job of the group (`holder`, the runner's child once the shell has ended), and a subshell
  // that starts a job (`member`) and then leaves the group (setsid) as `apart`: the member stays
  // in the group as the runner's grandchild.
  const std::string command =
      "sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
      "( sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
      "exec sh -c 'echo $$; exec setsid sleep 301 </dev/null >/dev/null 2>&1' ) & exit 5";
  Runner r({.input = frame_of(sh(command)), .socket_input = true});
  const pid_t runner = r.pid;
  const pid_t holder = r.read_pid();
  const pid_t member = r.read_pid();
  const pid_t apart = r.read_pid();
  ASSERT_EQ(r.status_record(), 5);
  test_procs::ProcStat st;
  EXPECT_EVENTUALLY(test_procs::read_stat(apart, st) && st.session == apart);
  ASSERT_TRUE(test_procs::read_stat(member, st));
  EXPECT_EQ(st.ppid, apart);
  EXPECT_EQ(st.pgrp, runner);

  // The holder's end makes the runner look at its group: no child of it is left there, but the
  // member is.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EVENTUALLY(!test_procs::read_stat(holder, st));
  // Having reaped it, a runner that stays goes back to sleep; one that leaves never sleeps again.
  EXPECT_EVENTUALLY(test_procs::read_stat(runner, st) && st.state == 'S')
      << "the runner left while a member of its group was alive";

  // The member's end, which no SIGCHLD reports to the runner, ends it.
  ASSERT_EQ(::kill(member, SIGKILL), 0);
  auto end = r.wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(exit_code(*end), 5);
  EXPECT_TRUE(test_procs::read_stat(apart, st) && st.state != 'Z');
  ::kill(apart, SIGKILL);
  EXPECT_EVENTUALLY(live_members(runner).empty());
}

// Several members of the group under a parent that left it: each end is taken on its own, and
// the runner stays while one of them is left in the group. One of them leaves the group (setsid)
// and lives on; that does not hold the runner once the others have ended.
TEST_P(RunnerMode, StaysWhileAnyMemberApartIsLeftInItsGroup) {
  test_files::TempDir dir("velt-runner-members");
  const std::string go = (dir / "go").string();
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The holder, then three jobs and the leaver (which waits on the fifo, then runs setsid) under
  // the subshell that leaves the group as `apart`.
  const std::string command =
      "sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
      "( for i in 1 2 3; do sleep 300 </dev/null >/dev/null 2>&1 & echo $!; done; "
      "sh -c 'read _ < \"$0\"; exec setsid sleep 300' '" +
      go +
      "' >/dev/null 2>&1 & echo $!; "
      "exec sh -c 'echo $$; exec setsid sleep 301 </dev/null >/dev/null 2>&1' ) & exit 7";
  Runner r({.input = frame_of(sh(command)), .socket_input = true});
  const pid_t runner = r.pid;
  const pid_t holder = r.read_pid();
  std::vector<pid_t> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(r.read_pid());
  const pid_t leaver = r.read_pid();
  const pid_t apart = r.read_pid();
  ASSERT_EQ(r.status_record(), 7);
  struct KillAll {
    std::vector<pid_t> pids;
    ~KillAll() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } kill_all{{apart, leaver, jobs[0], jobs[1], jobs[2]}};
  test_procs::ProcStat st;
  EXPECT_EVENTUALLY(test_procs::read_stat(apart, st) && st.session == apart);
  auto sleeping = [&] { return test_procs::read_stat(runner, st) && st.state == 'S'; };
  // Times the runner went to sleep: once more than before, and asleep, it has woken and stayed.
  auto sleeps = [&] {
    std::ifstream status("/proc/" + std::to_string(runner) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1L;
  };

  // The holder's end makes the runner find the members.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  EXPECT_EVENTUALLY(!test_procs::read_stat(holder, st));
  EXPECT_EVENTUALLY(sleeping());
  // The leaver leaves the group and lives on.
  {
    const int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
  EXPECT_EVENTUALLY(test_procs::read_stat(leaver, st) && st.session == leaver);
  for (size_t i = 0; i + 1 < jobs.size(); ++i) {
    EXPECT_EVENTUALLY(sleeping());
    const long before = sleeps();
    // Its end wakes the runner (its zombie waits for `apart`, which never collects it).
    ASSERT_EQ(::kill(jobs[i], SIGKILL), 0);
    EXPECT_EVENTUALLY(sleeps() > before && sleeping())
        << "the runner left while a member of its group was alive";
  }
  ASSERT_EQ(::kill(jobs.back(), SIGKILL), 0);
  auto end = r.wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(exit_code(*end), 7);
  EXPECT_TRUE(test_procs::read_stat(leaver, st) && st.state != 'Z');
}

TEST_P(RunnerMode, ControlPipeClosedRightAfterTheFrame) {
  Runner r({.input = frame_of(sh("sleep 300")), .close_input = true});
  const pid_t pgid = r.pid;
  auto st = r.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
  EXPECT_EVENTUALLY(live_members(pgid).empty());
}

TEST_P(RunnerMode, NeverKillsTheGroupOfWhoeverStartedIt) {
  // A stand-in host leads a group of its own and starts the runner inside that group (which
  // the real host never does); when the control pipe closes, the runner's group kill must not
  // take the stand-in with it.
  std::string frame = frame_of(sh("sleep 300"));
  pid_t host = ::fork();
  if (host == 0) {
    ::setpgid(0, 0);
    {
      Runner r({.input = frame, .close_input = true, .own_group = false});
      auto st = r.wait();
      bool killed = st && WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL;
      ::_exit(killed ? 0 : 3);
    }
  }
  int st = 0;
  ASSERT_EQ(::waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFEXITED(st)) << "the stand-in host was killed by the runner";
  EXPECT_EQ(exit_code(st), 0);
}

TEST_P(RunnerMode, ResourceShortageIsRetriedThenReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the runner as another user";
  // As an unprivileged user allowed a single process, the runner itself is that process, so
  // every attempt to start the command is refused with EAGAIN.
  Runner r({.input = frame_of(sh("true")), .as_nobody_with_one_process = true});
  auto start = std::chrono::steady_clock::now();
  auto st = r.wait();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.has_value());
  if (exit_code(*st) == 125 || exit_code(*st) == 127) GTEST_SKIP() << "cannot run as nobody here";
  EXPECT_EQ(exit_code(*st), 1);
  EXPECT_EQ(r.stderr_text(),
            "QUOR_AGENT_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\tshell runner spawn failed: " +
                platform::os_error_text(EAGAIN) + "\n");
  EXPECT_GE(took, 150ms);  // waited 50 ms and 100 ms between the three attempts
}

}  // namespace
