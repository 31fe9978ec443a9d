// The reader and writer loops over real pipes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "serve/stdio.h"

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Feeds `input` through a pipe in one write from another thread and collects every event.
std::vector<rpc::StdinEvent> read_all(const std::string& input, size_t max_line) {
  Pipe p;
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(p.w, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    p.close_write();
  });
  std::vector<rpc::StdinEvent> events;
  rpc::run_stdin_reader(p.r, [&](rpc::StdinEvent e) {
    events.push_back(std::move(e));
    return true;
  }, max_line);
  feeder.join();
  return events;
}

std::string describe(const rpc::StdinEvent& e) {
  if (auto* l = std::get_if<rpc::StdinLine>(&e)) return "line:" + l->text;
  if (auto* t = std::get_if<rpc::StdinTooLong>(&e)) return "long:" + t->id.dump();
  if (auto* f = std::get_if<rpc::StdinReadFailed>(&e)) return "failed:" + f->error;
  return "end";
}

std::vector<std::string> describe_all(const std::vector<rpc::StdinEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

TEST(TransportReader, LinesLimitAndEnd) {
  using V = std::vector<std::string>;
  // Limit of 16 bytes, line feed included.
  struct Case {
    std::string input;
    V events;
  } cases[] = {
      {"", V{"end"}},
      {"a\r\nb\n", V{"line:a\r\n", "line:b\n", "end"}},
      {"partial", V{"line:partial", "end"}},
      {"\n\n", V{"line:\n", "line:\n", "end"}},
      // exactly 16 bytes with its line feed, then 17
      {std::string(15, 'x') + "\n" + std::string(16, 'y') + "\nnext\n",
       V{"line:" + std::string(15, 'x') + "\n", "long:null", "line:next\n", "end"}},
      // over-long with an id near its start and the next line in the same write
      {R"({"id":7,"method":"m","pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})" "\n{\"id\":8}\n",
       V{"long:7", "line:{\"id\":8}\n", "end"}},
      // over-long line cut inside a two-byte character and holding a stray 0xFF: no failure
      {"{\"id\":\"q\",\"pp\":\"\xC3\xA9\xC3\xA9\xFF\xC3\xA9\xC3\xA9\xC3\xA9\"}\nok\n",
       V{"long:\"q\"", "line:ok\n", "end"}},
      // over-long final line without a line feed
      {std::string(40, 'z'), V{"long:null", "end"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_all(read_all(c.input, 16)), c.events) << c.input;
  }
}

TEST(TransportReader, BytesThatAreNotUtf8AreStillALine) {
  auto events = describe_all(read_all("\xFF\xFE\n", 16));
  EXPECT_EQ(events, (std::vector<std::string>{"line:\xFF\xFE\n", "end"}));
}

TEST(TransportReader, ManyChunksMakeOneLine) {
  std::string big(100000, 'a');
  auto events = read_all(big + "\n", 1 << 20);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<rpc::StdinLine>(events[0]).text.size(), big.size() + 1);
}

TEST(TransportReader, ReadErrorEndsWithReadFailed) {
  std::vector<std::string> events;
  rpc::run_stdin_reader(-1, [&](rpc::StdinEvent e) {
    events.push_back(describe(e));
    return true;
  });
  EXPECT_EQ(events, (std::vector<std::string>{"failed:Bad file descriptor (os error 9)"}));
}

TEST(TransportReader, StopsWhenNobodyListens) {
  Pipe p;
  ASSERT_EQ(::write(p.w, "a\nb\nc\n", 6), 6);
  int calls = 0;
  rpc::run_stdin_reader(p.r, [&](rpc::StdinEvent) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);  // returned without waiting for more input
}

TEST(TransportWriter, WritesLinesThenReportsCleanStop) {
  Pipe p;
  // Batches as the queue hands them over: a burst, then a single line.
  std::vector<std::vector<std::string>> batches{{"one\n", "", "two\n"}, {"three\n"}};
  size_t next = 0;
  std::string report = "unset";
  rpc::run_stdout_writer(
      p.w,
      [&](std::vector<std::string>& batch) {
        if (next == batches.size()) return false;
        batch = batches[next++];
        return true;
      },
      [&](std::string r) { report = r; });
  p.close_write();
  EXPECT_EQ(report, "");
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(p.r, buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "one\ntwo\nthree\n");
}

TEST(TransportWriter, ClosedReaderStopsTheWriterWithTheFailure) {
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.close_read();
  int served = 0;
  std::string report;
  rpc::run_stdout_writer(
      p.w,
      [&](std::vector<std::string>& batch) {
        ++served;
        batch.push_back("line\n");
        return true;
      },
      [&](std::string r) { report = r; });
  EXPECT_EQ(served, 1);  // lines after the failure are not taken
  EXPECT_EQ(report, "Broken pipe (os error 32)");
  EXPECT_FALSE(rpc::write_stdout_message(p.w, "x"));
  EXPECT_TRUE(rpc::write_stdout_message(p.w, ""));  // nothing to write: nothing fails
}

}  // namespace
