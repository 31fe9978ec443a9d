// A Unix socket deeper than an address holds is bound and reached through its folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "platform/fd.h"
#include "platform/unix_address.h"

namespace {

TEST(UnixAddress, ASocketAtAnyDepthIsBoundAndReached) {
  test_files::TempDir dir{"velt-unix-address"};
  for (const size_t depth : {size_t(1), size_t(12)}) {
    std::filesystem::path folder = dir.path();
    for (size_t i = 0; i < depth; ++i) folder /= std::string(20, char('a' + i));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "s.sock").string();
    auto bound_at = platform::UnixAddress::make(path);
    ASSERT_TRUE(bound_at) << bound_at.error().message;
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), bound_at->sockaddr(), bound_at->length()), 0) << path;
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_TRUE(std::filesystem::is_socket(path)) << path;

    auto reached_at = platform::UnixAddress::make(path);
    ASSERT_TRUE(reached_at);
    platform::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reached_at->sockaddr(), reached_at->length()), 0) << path;
  }
  EXPECT_FALSE(platform::UnixAddress::make(dir.path().string() + "/missing/" +
                                           std::string(200, 'x') + "/s.sock"));
}

}  // namespace
