// Which driver library the plug-in loads: the default name through the
// dlopen search, or the one QMX7K_DRIVER_LIBRARY names, taken only as an
// absolute path to a regular file no one but its owner may write. Each
// case starts the real plug-in in the test host, whose simulated card is
// the default library; a copy of it stands in for another library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "link/messages.h"
#include "scratch_dir.h"
#include "testhost/test_host.h"

namespace qmx::platform {
namespace {

constexpr char kVariable[] = "QMX7K_DRIVER_LIBRARY";

std::string BesideExecutable(const std::string& name) {
  return std::filesystem::path(testhost::DefaultPluginPath()).parent_path() / name;
}

// Whether the process has mapped `path`, as a loaded library is.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  return false;
}

class DriverLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(kVariable); }

  // A copy of `source` in the scratch directory with the given mode.
  std::string CopyOf(const std::string& source, const std::string& name, mode_t mode) {
    const std::string path = scratch_.File(name);
    std::filesystem::copy_file(source, path);
    chmod(path.c_str(), mode);  // whatever the umask left
    return path;
  }
  // A copy of the simulated card's library.
  std::string CopyOfTheCard(const std::string& name, mode_t mode) {
    return CopyOf(BesideExecutable("libftd2xx.so"), name, mode);
  }

  test::ScratchDir scratch_{"qmx-driver-library"};
};

TEST_F(DriverLibraryTest, TheVariableNamesTheLibraryOnlyAsAnOwnersAbsolutePath) {
  const std::string good = CopyOfTheCard("libother-card.so", 0755);
  const std::string writable = CopyOfTheCard("libwritable.so", 0757);
  const std::string groupWritable = CopyOfTheCard("libgroup.so", 0775);
  const std::string missing = scratch_.File("libnone.so");
  const std::string refused = std::string(msg::kDriverMissing) + kVariable + "=";
  const struct {
    const char* what;
    std::optional<std::string> value;
    std::string message;  // the host's message after start-up
  } cases[] = {
      {"unset: the default name", std::nullopt, msg::kConnected},
      {"empty: the default name", "", msg::kConnected},
      {"an absolute path", good, msg::kConnected},
      {"a relative path", "libftd2xx.so", refused + "libftd2xx.so is not an absolute path"},
      {"a missing file", missing, refused + missing + " does not exist"},
      {"a directory", scratch_.path(), refused + scratch_.path() + " is not a regular file"},
      {"a world-writable file", writable, refused + writable + " is writable by group or others"},
      {"a group-writable file", groupWritable,
       refused + groupWritable + " is writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value)
      setenv(kVariable, c.value->c_str(), 1);
    else
      unsetenv(kVariable);
    testhost::TestHost host;
    host.Start();
    EXPECT_EQ(host.LastMessage(), c.message);
    host.Stop();
  }
  // The copy was what the plug-in loaded, not the library of the default
  // name; the refused ones were never mapped.
  EXPECT_TRUE(Mapped(good));
  EXPECT_FALSE(Mapped(writable));
  EXPECT_FALSE(Mapped(groupWritable));
}

// A library that loads but is no driver is named by its path.
TEST_F(DriverLibraryTest, ALibraryWithoutTheDriverFunctionsIsNamedInTheMessage) {
  Dl_info info{};
  double (*cosine)(double) = &::cos;  // the maths library's, a library with no FT_ functions
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(cosine), &info) && info.dli_fname);
  const std::string other = CopyOf(info.dli_fname, "libnot-a-driver.so", 0755);
  setenv(kVariable, other.c_str(), 1);
  testhost::TestHost host;
  host.Start();
  EXPECT_EQ(host.LastMessage(), std::string(msg::kDriverMissing) + other + " lacks FT_OpenEx");
  host.Stop();
}

}  // namespace
}  // namespace qmx::platform
