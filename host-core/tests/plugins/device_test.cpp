// The device identifier: hashed hardware UUID, or a random one kept under the data root.
#include "plugins/device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "common/log_capture.h"
#include "platform/fd.h"
#include "platform/hardware_id.h"

namespace {

namespace fs = std::filesystem;
using plugins::device::derive_device_id;

fs::path device_file(const fs::path& root) { return root / "plugins" / "market" / "device.json"; }

bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceId, HardwareUuidIsHashedWithTheFrozenLabel) {
  test_files::TempDir root;
  const std::string id = derive_device_id("00112233445566778899aabbccddeeff", root.path());
  // Frozen: a change of the label would change every device's identifier.
  EXPECT_EQ(id, "ce374590b8f551eafae734c79eb70b00400ba5a9cea56e246d3eaa56bcfc22af");
  EXPECT_EQ(derive_device_id("  00112233445566778899aabbccddeeff\n", root.path()), id);
  EXPECT_NE(derive_device_id("00112233-4455-6677-8899-AABBCCDDEEFF", root.path()), id);
  EXPECT_FALSE(fs::exists(device_file(root.path())));
  test_files::write(device_file(root.path()), R"({"deviceId":"edited"})");
  EXPECT_EQ(derive_device_id("00112233445566778899aabbccddeeff", root.path()), id);
  EXPECT_EQ(test_files::read(device_file(root.path())), R"({"deviceId":"edited"})");
}

TEST(DeviceId, WithoutHardwareUuidAFileKeepsARandomId) {
  test_files::TempDir root;
  const std::string first = derive_device_id(std::nullopt, root.path());
  EXPECT_TRUE(is_lower_hex64(first)) << first;
  EXPECT_EQ(test_files::read(device_file(root.path())), R"({"deviceId":")" + first + "\"}\n");
  EXPECT_EQ(derive_device_id(std::nullopt, root.path()), first);
  EXPECT_EQ(derive_device_id("   ", root.path()), first);  // a blank UUID counts as none
  test_files::TempDir other;
  EXPECT_NE(derive_device_id(std::nullopt, other.path()), first);
}

TEST(DeviceId, StoredFileTable) {
  const std::string upper(64, 'A');
  struct Case {
    std::string file;
    std::optional<std::string> kept;  // the id returned from the file; none: a new one
  };
  const std::vector<Case> cases = {
      {R"({"deviceId":"  )" + upper + R"(  "})", std::string(64, 'a')},
      {R"({"deviceId":")" + std::string(64, '7') + R"(","other":1})", std::string(64, '7')},
      {R"({"deviceId":")" + std::string(63, 'a') + R"("})", std::nullopt},
      {R"({"deviceId":")" + std::string(63, 'a') + R"(g"})", std::nullopt},
      {R"({"deviceId":12})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test_files::TempDir root;
    test_files::write(device_file(root.path()), c.file);
    const std::string id = derive_device_id(std::nullopt, root.path());
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(test_files::read(device_file(root.path())), c.file);  // left as it was
    } else {
      EXPECT_TRUE(is_lower_hex64(id)) << id;
      EXPECT_EQ(test_files::read(device_file(root.path())), R"({"deviceId":")" + id + "\"}\n");
    }
    // An unusable file is kept beside the new one, never overwritten.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(device_file(root.path()).parent_path())) {
      if (e.path().filename().string().starts_with("device.json.unreadable-"))
        aside.push_back(test_files::read(e.path()));
    }
    EXPECT_EQ(aside, c.kept ? std::vector<std::string>{} : std::vector<std::string>{c.file});
  }
}

TEST(DeviceId, ComputedOncePerProcess) {
  test_files::TempDir a, b;
  const std::string& first = plugins::device::device_id(a.path());
  EXPECT_TRUE(is_lower_hex64(first));
  EXPECT_EQ(plugins::device::device_id(b.path()), first);
}

TEST(HardwareUuid, ParsesTheSixteenBytes) {
  EXPECT_EQ(platform::uuid_hex("4C4C4544-0042-3610-8052-B4C04F4E3332\n"),
            "4c4c4544004236108052b4c04f4e3332");
  EXPECT_EQ(platform::uuid_hex("4c4c4544004236108052b4c04f4e3332"),
            "4c4c4544004236108052b4c04f4e3332");
  EXPECT_EQ(platform::uuid_hex("4C4C4544-0042-3610-8052-B4C04F4E333"), std::nullopt);
  EXPECT_EQ(platform::uuid_hex("4C4C4544-0042-3610-8052-B4C04F4E333G"), std::nullopt);
  EXPECT_EQ(platform::uuid_hex(""), std::nullopt);
  // Whatever this machine reports is either nothing or 32 lower-case hex digits.
  if (auto uuid = platform::hardware_uuid()) {
    EXPECT_EQ(uuid->size(), 32u);
    EXPECT_EQ(uuid->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// A device file that could not be read keeps the device's identity for the next start: it is
// left as it is, nothing is written, and only this process uses a new identifier. Permission
// bits do not bind root, so the fault seam refuses the read; descriptors are used up for real.
TEST(DeviceId, AFileThatCannotBeReadIsLeftForTheNextStart) {
  for (const test_files::ReadFault& c : test_files::read_faults("device.json")) {
    SCOPED_TRACE(c.name);
    test_files::TempDir root;
    const std::string stored = derive_device_id(std::nullopt, root.path());
    const std::string file = test_files::read(device_file(root.path()));
    test_log::LogCapture log;
    std::string id;
    {
      auto fault = c.start();
      id = derive_device_id(std::nullopt, root.path());
    }
    EXPECT_TRUE(is_lower_hex64(id)) << id;
    EXPECT_NE(id, stored);
    EXPECT_NE(log.text().find("warning device id file cannot be read; it is left as it is"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find(platform::os_error_text(c.error)), std::string::npos) << log.text();
    EXPECT_EQ(test_files::read(device_file(root.path())), file);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(device_file(root.path()).parent_path()))
      (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(derive_device_id(std::nullopt, root.path()), stored);
  }
}

}  // namespace
