// message_table: writes the user guide's table of messages from the
// plug-in's own message constants (src/link/messages.h), so the texts in
// the guide are the bytes the plug-in hands to the host, converted from
// GBK to UTF-8, and cannot drift from them.
//
//   message_table --write GUIDE.md MESSAGES.h   rewrite the table in GUIDE.md
//   message_table --check GUIDE.md MESSAGES.h   exit 1 when it differs
//
// Both also fail when MESSAGES.h declares a constant that the table below
// does not describe, or the table names one the header lacks. The table
// goes between the two marker lines kBegin and kEnd of the guide; a second
// one, between kWesternBegin and kWesternEnd, shows each text with Chinese
// in it as a Windows set to a Western language shows the GBK bytes: in
// code page 1252.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/messages.h"

namespace {

constexpr char kBegin[] =
    "<!-- message table: generated from src/link/messages.h by docs/message_table.cpp; "
    "edit there, then: cmake --build build --target user-guide -->";
constexpr char kEnd[] = "<!-- end of message table -->";
constexpr char kWesternBegin[] =
    "<!-- western table: generated from src/link/messages.h by docs/message_table.cpp; "
    "edit there, then: cmake --build build --target user-guide -->";
constexpr char kWesternEnd[] = "<!-- end of western table -->";

// One row: the constant's name, its texts (GBK), and what the guide says.
struct Message {
  const char* name;
  std::vector<const char*> texts;
  const char* suffix;  // what the plug-in appends at run time, or nullptr
  const char* meaning;
  const char* when;
  const char* action;
};

std::vector<const char*> Six(const char* const (&texts)[6]) {
  return {std::begin(texts), std::end(texts)};
}

const std::vector<Message>& Messages() {
  namespace m = qmx::msg;
  static const std::vector<Message> table = {
      {"kConnected",
       {m::kConnected},
       nullptr,
       "Connected to the QMX-7K motion control card.",
       "At start-up once the card is open, and again each time the link comes back after a "
       "loss.",
       "Nothing: the card is ready."},
      {"kUsbDisconnected",
       {m::kUsbDisconnected},
       nullptr,
       "The USB connection is broken: unplug the USB cable and plug it in again. (Opening the "
       "port...)",
       "The plug-in cannot open the card: at start-up while it looks for the card (for up to 3 "
       "seconds), and while running after the link was lost (asking the card for its status "
       "or writing motion to it failed, or a motion packet went out short twice). It tries again "
       "every 100 ms, "
       "without end, until the card answers.",
       "Check the USB cable and the card's power; unplug the cable and plug it in again. The "
       "plug-in reconnects by itself and then shows *Connected to QMX-7K motion control card*. "
       "Motion sent while the link was down is lost: stop the job and home the machine again "
       "before you go on."},
      {"kDataSendFailed",
       {m::kDataSendFailed},
       nullptr,
       "Data send failed!",
       "A motion packet did not reach the card: the write failed, or the card took only some "
       "of it twice in a row. The plug-in drops the link and reconnects in the next cycle. Also "
       "when the packet that starts a probe does not go out: that probe is refused before "
       "anything moves.",
       "As for the USB message above: check the cable, avoid unpowered USB hubs and long "
       "cables near motor wiring, and home again before you go on."},
      {"kMotionShort",
       {m::kMotionShort},
       nullptr,
       "(English text.) A motion packet went out short; positions may be lost: home the "
       "machine again.",
       "The card's driver took only part of a packet of motion. A streamed packet is sent "
       "again whole in the next cycle, so the card may play the part it already took twice; a "
       "jog, homing or probe packet is not sent again, so the rest of it is lost. Either way "
       "the axes may stand elsewhere than Mach3 shows. Shown for each short write; when a "
       "streamed packet goes out short again, the plug-in drops it, shows *Data Send Failed！* "
       "and reconnects.",
       "Stop the job at a safe point, **home the machine again** and restart the job from a "
       "safe line. Short writes come from the USB connection: check the cable, avoid unpowered "
       "USB hubs and long cables near motor wiring."},
      {"kNoCardAtStartup",
       {m::kNoCardAtStartup},
       nullptr,
       "(English text.) No card was found at start-up; the plug-in runs without a card.",
       "At start-up, when the card did not answer within 3 seconds.",
       "Nothing moves for the rest of this session. Connect the card, switch its power on, "
       "then close and restart Mach3."},
      {"kDriverMissing",
       {m::kDriverMissing},
       "`ftd2xx.dll` or `ftd2xx.dll lacks FT_…`",
       "(English text.) The card's driver library was not found, or lacks a function the "
       "plug-in needs.",
       "At start-up, when Windows cannot load `ftd2xx.dll`, or the one it loads lacks one of "
       "the driver functions the plug-in calls (the message then names it).",
       "Install the card's USB driver (the D2XX driver, 32-bit `ftd2xx.dll`), then restart the "
       "Mach3. See [What you need](#what-you-need)."},
      {"kNoCard",
       {m::kNoCard},
       nullptr,
       "No card connected, or the card is not powered.",
       "You pressed Mach3's Reset while no card is connected: none was found at start-up, "
       "or the link is down.",
       "Check the card's power and USB cable. If the card was missing at start-up, restart "
       "Mach3 once it is connected."},
      {"kProbeNotEnabled",
       {m::kProbeNotEnabled},
       nullptr,
       "Probe called but not turned on! (The Chinese half: the probe is not enabled.)",
       "A probe move (G31) while Mach3's Probe input signal is not enabled. Nothing moves.",
       "Enable the Probe input signal on port 1 with the pin your probe is wired to (see "
       "[Input signals](#input-signals-port-1-pins-1-to-32))."},
      {"kJogInEmergency",
       {m::kJogInEmergency},
       nullptr,
       "(English text.) Emergency: jogging is not possible.",
       "A jog key or the handwheel while Mach3 is in its emergency state.",
       "Find out why Mach3 is in emergency (the emergency stop button, a limit switch), "
       "clear the cause, then press Mach3's Reset."},
      {"kPlusLimit", Six(m::kPlusLimit), nullptr,
       "(English text.) The axis's + limit switch is active.",
       "The input signal of that axis's + limit is active and Mach3's limit override is "
       "off. The plug-in puts Mach3 into its emergency state and shows the message again "
       "in every 25 ms cycle while the switch stays active; with several switches active, "
       "their names take turns.",
       "See [A limit switch trips](#a-limit-switch-trips)."},
      {"kMinusLimit", Six(m::kMinusLimit), nullptr,
       "(English text.) The axis's − limit switch is active.", "As for the + limit.",
       "See [A limit switch trips](#a-limit-switch-trips)."},
      {"kMenuEntry",
       {m::kMenuEntry},
       nullptr,
       "Diagnosis and settings (the menu entry, not a message).",
       "Added at start-up to the end of Mach3's seventh menu from the left.",
       "Click it to open [the diagnostics dialog](#the-diagnostics-dialog)."},
  };
  return table;
}

// GBK (code page 936) bytes to UTF-8, through the C library's converter.
std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv has no GBK");
  std::string out(gbk.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) throw std::runtime_error("not GBK text: " + gbk);
  out.resize(out.size() - outLeft);
  return out;
}

// The bytes as Windows code page 1252 shows them, in UTF-8. Above 0x9F
// it is Latin-1; the five bytes it leaves undefined show as U+FFFD.
std::string Cp1252ToUtf8(const std::string& bytes) {
  static constexpr char32_t k80To9F[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const char32_t u = b < 0x80 ? b : b < 0xA0 ? k80To9F[b - 0x80] : b;
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string Code(const std::string& text) {
  // A code span keeps the exact text, spaces and brackets included.
  return "`" + text + "`";
}

std::string Table() {
  std::ostringstream t;
  t << "| the plug-in shows | in English | when | what to do |\n"
    << "|---|---|---|---|\n";
  for (const Message& m : Messages()) {
    std::string shown;
    for (const char* text : m.texts) {
      if (!shown.empty()) shown += "<br>";
      shown += Code(GbkToUtf8(text));
    }
    if (m.suffix) shown += " followed by " + std::string(m.suffix);
    t << "| " << shown << " | " << m.meaning << " | " << m.when << " | " << m.action << " |\n";
  }
  return t.str();
}

// Only the texts with bytes beyond ASCII: the rest look the same everywhere.
std::string WesternTable() {
  std::ostringstream t;
  t << "| Mach3 shows, on a Windows set to a Western language | the same text in Chinese | in "
       "English |\n"
    << "|---|---|---|\n";
  for (const Message& m : Messages()) {
    for (const char* text : m.texts) {
      const std::string bytes = text;
      bool ascii = true;
      for (const char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
      if (ascii) continue;
      t << "| " << Code(Cp1252ToUtf8(bytes)) << " | " << Code(GbkToUtf8(bytes)) << " | "
        << m.meaning << " |\n";
    }
  }
  return t.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every constant the header declares must have its row, and every row its
// constant: a new message cannot reach the plug-in undocumented.
void CheckNames(const std::string& header) {
  std::set<std::string> declared;
  static const std::regex kDeclaration(R"(inline\s+constexpr\s+[^=]*?\b(k[A-Za-z0-9]+)\s*\[)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), kDeclaration);
       it != std::sregex_iterator(); ++it)
    declared.insert((*it)[1]);
  std::set<std::string> described;
  for (const Message& m : Messages()) described.insert(m.name);
  std::string problems;
  for (const std::string& name : declared)
    if (!described.count(name)) problems += "  " + name + " is not in the guide's table\n";
  for (const std::string& name : described)
    if (!declared.count(name)) problems += "  " + name + " is not in the header\n";
  if (!problems.empty())
    throw std::runtime_error("docs/message_table.cpp and the header differ:\n" + problems);
}

// The guide with the text between the markers replaced by `table`.
std::string WithTable(const std::string& guide, const char* beginMarker, const char* endMarker,
                      const std::string& table, std::string& current) {
  const size_t begin = guide.find(beginMarker);
  const size_t end = guide.find(endMarker);
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    throw std::runtime_error(std::string("the guide lacks the marker lines ") + beginMarker +
                             " and " + endMarker);
  const size_t from = guide.find('\n', begin) + 1;
  current = guide.substr(from, end - from);
  return guide.substr(0, from) + table + guide.substr(end);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "--write" && mode != "--check") {
    std::cerr << "usage: message_table --write|--check GUIDE.md MESSAGES.h\n";
    return 2;
  }
  const std::string guidePath = argv[2];
  try {
    CheckNames(ReadFile(argv[3]));
    const std::string guide = ReadFile(guidePath);
    const std::string table = Table(), western = WesternTable();
    std::string current, currentWestern;
    const std::string updated = WithTable(WithTable(guide, kBegin, kEnd, table, current),
                                          kWesternBegin, kWesternEnd, western, currentWestern);
    if (mode == "--check") {
      if (current == table && currentWestern == western) return 0;
      std::cerr << guidePath << ": the message tables differ from the message constants; "
                << "run: cmake --build build --target user-guide\n--- the guide has:\n"
                << current << currentWestern << "--- the constants give:\n"
                << table << western;
      return 1;
    }
    if (updated != guide) {
      std::ofstream out(guidePath, std::ios::binary | std::ios::trunc);
      out << updated;
      if (!out) throw std::runtime_error("cannot write " + guidePath);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "message_table: " << e.what() << "\n";
    return 1;
  }
}
