#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace halvorine {

// The window is written for the Mac. On Linux, the texts that name the Mac's features say what
// Linux has in their place; every other text reads the same on both.
enum class Wording { mac, linuxSystem };

struct WordingPair {
    std::string_view mac;
    std::string_view linuxText;
};

// Every text of the window that names a Mac feature, with its Linux counterpart. The Mac texts
// are the keys, as the translation tables know them.
std::span<const WordingPair> linuxWordingPairs();

// The Linux counterpart of a Mac text; nothing when the text names nothing of the Mac's.
std::optional<std::string_view> linuxCounterpart(std::string_view macText);

// A Mac text as `wording` says it.
std::string_view worded(std::string_view macText, Wording wording);

// The wording of the machine whose file system starts at `root`: the Mac's only on a Mac.
Wording wordingOfMachine(const std::filesystem::path& root = "/");

// The wording the window speaks: the Mac's until the window, as it starts, chooses another.
// Chosen before any thread that builds texts starts; read from any thread.
Wording windowWording();
void chooseWindowWording(Wording wording);

}  // namespace halvorine
