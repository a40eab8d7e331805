// The host's XML profile through the plug-in's real path: SetProName reads
// it, Config and StopPlug open it again, and the file stays as the host
// wrote it unless a read dropped an empty value, which then is all that
// changes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <utility>

#include "mill.h"

namespace qmx::e2e {
namespace {

namespace fs = std::filesystem;

// Written the way a host's own writer indents, with its comments.
const char kProfile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- machine profile: edit with care -->\r\n"
    "<profile>\r\n"
    "  <Preferences>\r\n"
    "    <DefDir>C:\\Mach3\\</DefDir>\r\n"
    "    <!-- motor directions -->\r\n"
    "    <Motor0DirNeg>1</Motor0DirNeg>\r\n"
    "    <Motor3DirNeg>1</Motor3DirNeg>\r\n"
    "\t\t<MyMpgModel>0</MyMpgModel>\r\n"
    "  </Preferences>\r\n"
    "  <vorta>\r\n"
    "    <Sp_Index>30</Sp_Index>\r\n"
    "  </vorta>\r\n"
    "</profile>\r\n";
constexpr uint8_t kDirections = 0x48;  // Motor0DirNeg and Motor3DirNeg

class HostProfileTest : public MillTest {
 protected:
  HostProfileTest() {
    std::random_device seed;
    dir_ = fs::temp_directory_path() / ("qmx-e2e-profile-" + std::to_string(seed()));
    fs::create_directories(dir_);
  }
  ~HostProfileTest() override {
    host_.reset();  // StopPlug first, while the file is still there
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes the profile with a time stamp long past, so that any rewrite
  // shows in it however coarse the file system's clock is.
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    Backdate(path.string(), 24);
    return path.string();
  }
  // Sets the file's time stamp `hours` back from now; what the file system
  // keeps of it.
  static fs::file_time_type Backdate(const std::string& path, int hours) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    return fs::last_write_time(path);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    return names;
  }
  // The direction bits the card received, which only the profile sets.
  uint8_t CardDirections() {
    host().RunFor(100);
    return sim::TheWorld().Lock().card().DirectionByte();
  }

  fs::path dir_;
};

TEST_F(HostProfileTest, AProfileTheReadsLeaveAloneIsNeverRewritten) {
  const std::string path = Write("Mach3Mill.xml", kProfile);
  const fs::file_time_type stamp = fs::last_write_time(path);
  ASSERT_LT(stamp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  host().Start(path);
  EXPECT_EQ(CardDirections(), kDirections) << "the settings came from the profile";
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"Config", [this] { host().api().Config(); }}, {"StopPlug", [this] { host().Stop(); }}};
  for (const auto& [call, run] : calls) {
    SCOPED_TRACE(call);
    run();
    EXPECT_EQ(Read(path), kProfile);
    EXPECT_EQ(fs::last_write_time(path), stamp) << "rewritten with the same bytes";
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"Mach3Mill.xml"});
}

TEST_F(HostProfileTest, DroppingAnEmptyValueChangesOnlyItsLine) {
  std::string before = kProfile;
  before.insert(before.find("\t\t<MyMpgModel>"), "\t\t<Profile></Profile>\r\n");
  // Read first, the empty Sp_Index goes; the second read finds the other.
  before.insert(before.find("    <Sp_Index>"), "    <Sp_Index/>\r\n");
  const std::string path = Write("Mach3Mill.xml", before);
  host().Start(path);
  EXPECT_EQ(Read(path), kProfile) << "indentation, comments and line ends as they were";
  EXPECT_EQ(CardDirections(), kDirections);
  const fs::file_time_type saved = Backdate(path, 1);
  host().api().Config();
  host().Stop();
  EXPECT_EQ(fs::last_write_time(path), saved) << "nothing left to drop, nothing to write";
  EXPECT_EQ(Read(path), kProfile);
}

// The profile's name is a file name, never a URL to be decoded.
TEST_F(HostProfileTest, NamesThatLookLikeUrlEscapesNameTheFileItself) {
  for (const char* name : {"50%25.xml", "a%20b.xml", "part#2.xml", "file%3A.xml"}) {
    SCOPED_TRACE(name);
    std::string before = kProfile;
    before.insert(before.find("    <Sp_Index>"), "    <Sp_Index></Sp_Index>\r\n");
    const std::string path = Write(name, before);

    host_.reset();
    host_ = std::make_unique<testhost::TestHost>(config_);
    ConfigureMillHost(*host_, config_.machine);
    host().Start(path);
    EXPECT_EQ(CardDirections(), kDirections);
    EXPECT_EQ(Read(path), kProfile) << "saved to the same file";
    fs::remove(path);
  }
}

}  // namespace
}  // namespace qmx::e2e
